// SPDX-License-Identifier: MIT
// olmix-sim's side of the framing on the TCP link, written apart from the
// link library's own. A frame is a 10-byte header, then the payload:
//
//   offset  width  field
//   0       2      magic, the bytes 'O' 'X'
//   2       1      kind: 1 request, 2 reply, 3 receive, 4 failure
//   3       1      flags: 0, or in a request 1 (a receive frame follows)
//   4       u32    sequence number of the request, echoed by its reply
//   8       u16    payload length in bytes
//
// A request's payload is the request message; a reply's is the reply message
// from offset 2 on (the capacity field does not travel). Little-endian.
// The server greets each connection (version 1): then clients send the
// receive arguments of their requests in receive frames, and take a failure
// frame (a u16 link status) in place of a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace olmixsim::framing {

inline constexpr size_t kHeader = 10;

enum class Head { Incomplete, Request, Receive, Malformed };

struct RequestHead {
    uint32_t sequence;
    uint16_t payloadLength;
    bool receiveFollows;  // of a request: its receive frame follows
};

inline constexpr size_t kReceiveArguments = 6;  // u16 capacity, u32 expected reply code

// Reads the header at the start of the first `n` bytes of a stream:
// Incomplete while fewer than kHeader are there, Malformed for anything but
// a request or receive header.
Head read_request_head(const uint8_t* in, size_t n, RequestHead& out);

// Writes a reply header for a payload of `payloadLength` bytes to out[0..10).
void write_reply_head(uint8_t* out, uint32_t sequence, uint16_t payloadLength);

// The greeting: a reply frame of sequence 0 carrying the version, 1.
inline constexpr size_t kGreeting = kHeader + 2;
void write_greeting(uint8_t* out);

// A failure frame: request `sequence` fails with the link status `status`.
inline constexpr size_t kFailureFrame = kHeader + 2;
void write_failure(uint8_t* out, uint32_t sequence, uint16_t status);

// Trace text of one whole frame: its header fields, then its bytes in hex,
// 16 a line, each line behind `prefix`.
std::string describe(const uint8_t* frame, size_t n, const std::string& prefix);

}  // namespace olmixsim::framing
