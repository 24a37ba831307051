// SPDX-License-Identifier: MIT
// Framing of request and reply messages on a byte stream (the TCP link).
//
// Every message travels in one frame: a 10-byte header, then the payload.
//
//   offset  width  field
//   0       2      magic, the bytes 'O' 'X'
//   2       1      kind: 1 request (client to controller), 2 reply,
//                  3 receive (client to peer), 4 failure (peer to client)
//   3       1      flags: 0, or in a request kReceiveFollows
//   4       u32    sequence number of the request, echoed by its reply
//   8       u16    payload length in bytes
//   10      n      payload
//
// A request's payload is the request message, the `length` bytes that its
// own `length` field counts. A reply's payload is the reply message from
// offset 2 on (its `length` field, code, status bytes and data): the
// capacity field at offsets 0 and 1 belongs to the receiver and does not
// travel. So a reply payload is 2 + `length` bytes, at least 7.
// Multi-byte fields are little-endian. A client numbers its requests; a peer
// answers every request with a reply of the same number, in order.
//
// Receive arguments (version 1): a peer that takes them greets each
// connection with a reply frame of sequence 0, which no request has, whose
// payload is its u16 version. A client that has read the greeting flags its
// requests kReceiveFollows, and sends for each, at its first receive, a
// receive frame of the request's sequence: u16 capacity of the caller's reply
// buffer, u32 expected reply code. To a flagged request the peer may answer
// with a failure frame instead of a reply: a u16 link status, which the
// request's receive returns as it is. A client of the version before drops
// the greeting as a reply that no request waits for, and flags nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "olmixnet/socket.h"

namespace olmixlink {
namespace net = olmixnet;
}

namespace olmixlink::frame {

inline constexpr size_t kHeaderSize = 10;
inline constexpr uint8_t kMagic0 = 'O';
inline constexpr uint8_t kMagic1 = 'X';
inline constexpr uint8_t kRequest = 1;
inline constexpr uint8_t kReply = 2;
inline constexpr uint8_t kReceive = 3;
inline constexpr uint8_t kFailure = 4;
// Request flag: a receive frame of this request's sequence follows.
inline constexpr uint8_t kReceiveFollows = 0x01;
inline constexpr uint32_t kGreetingSequence = 0;
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kGreetingPayload = 2;  // u16 version
inline constexpr size_t kReceivePayload = 6;   // u16 capacity, u32 expected reply code
inline constexpr size_t kFailurePayload = 2;   // u16 link status
// Shortest reply payload: `length`, code, status bytes.
inline constexpr size_t kMinReplyPayload = 7;

struct Header {
    uint8_t kind;
    uint8_t flags;
    uint32_t sequence;
    uint16_t payloadLength;
};

enum class Parse { Ok, Incomplete, Malformed };

// Writes a frame header to out[0..kHeaderSize).
void put_header(uint8_t* out, uint8_t kind, uint32_t sequence, uint16_t payloadLength, uint8_t flags = 0);

// A whole frame: header and payload.
std::vector<uint8_t> make_frame(uint8_t kind, uint32_t sequence, const uint8_t* payload, uint16_t n);

// Reads a header from the first `n` bytes of a stream: Incomplete while
// fewer than kHeaderSize bytes are there, Malformed for a wrong magic, an
// unknown kind, or flags other than a request's kReceiveFollows.
Parse parse_header(const uint8_t* in, size_t n, Header& out);

// Whether a reply payload is laid out as a reply: at least 7 bytes, its
// `length` field counting exactly the payload bytes behind it but two.
bool reply_payload_well_formed(const uint8_t* payload, size_t n);

// One whole reply or failure frame inside a stream.
struct ReplyFrame {
    uint8_t kind;  // kReply or kFailure
    uint32_t sequence;
    const uint8_t* payload;
    uint16_t payloadLength;
    const uint8_t* frame;  // header and payload, kHeaderSize + payloadLength bytes
};

// Reads the frame at the start of the first `n` bytes of a stream: Ok with a
// whole reply or failure frame, Incomplete while its header or payload has
// not all arrived, Malformed for a bad header, a frame of another kind, or a
// failure frame whose payload is not a status.
Parse next_reply_frame(const uint8_t* in, size_t n, ReplyFrame& out);

// How far take_reply_frames got: Ok when every byte belonged to a whole reply
// frame, Incomplete when the bytes from `used` on are the start of one,
// Malformed when what begins at `used` is no reply frame.
struct Taken {
    Parse parse;
    size_t used;
};

// Hands every whole reply or failure frame at the start of the first `n` bytes of a
// stream, in order, to `onReply(const ReplyFrame&)`, up to the first thing
// that is not a reply frame or not yet whole.
template <class OnReply>
Taken take_reply_frames(const uint8_t* stream, size_t n, OnReply&& onReply) {
    size_t used = 0;
    for (;;) {
        ReplyFrame f{};
        const Parse parse = next_reply_frame(stream + used, n - used, f);
        if (parse != Parse::Ok) return {parse == Parse::Incomplete && used == n ? Parse::Ok : parse, used};
        onReply(static_cast<const ReplyFrame&>(f));
        used += kHeaderSize + f.payloadLength;
    }
}

// The two little-endian fields of a receive frame's payload, and the
// status of a failure frame's.
void put_receive_arguments(uint8_t* out, uint16_t capacity, uint32_t expectedReplyCode);
void get_receive_arguments(const uint8_t* payload, uint16_t& capacity, uint32_t& expectedReplyCode);
uint16_t failure_status(const uint8_t* payload);
// Whether a reply frame of sequence 0 is a greeting of a peer that takes
// receive arguments.
bool is_greeting(const ReplyFrame& f);

// The reply frames of a stream that arrives in pieces of any size, as
// receives return it: keeps the start of a frame not yet whole from one
// piece to the next, at most one frame (kHeaderSize + 65535 bytes) and the
// piece that completes it.
class ReplyStream {
public:
    // Hands every reply frame that `piece` completes, in stream order, to
    // `onReply(const ReplyFrame&)`. Malformed when the stream holds
    // something that is no reply frame: it is not to be used further.
    template <class OnReply>
    Parse take(const uint8_t* piece, size_t n, OnReply&& onReply) {
        if (kept_.empty()) {
            // The usual case: whole frames, taken where they were received.
            const Taken taken = take_reply_frames(piece, n, onReply);
            if (taken.parse == Parse::Malformed) return Parse::Malformed;
            kept_.assign(piece + taken.used, piece + n);
            return Parse::Ok;
        }
        kept_.insert(kept_.end(), piece, piece + n);
        const Taken taken = take_reply_frames(kept_.data(), kept_.size(), onReply);
        if (taken.parse == Parse::Malformed) return Parse::Malformed;
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(taken.used));
        return Parse::Ok;
    }
    // Bytes kept of a frame not yet whole.
    size_t kept() const { return kept_.size(); }
    void clear() { kept_.clear(); }

private:
    std::vector<uint8_t> kept_;
};

// Places a reply payload into the caller's reply buffer from offset 2 on,
// behind the capacity in its first u16, but only a well-formed payload that
// fits that capacity whole: otherwise not a byte of the buffer is written.
enum class Place { Placed, Malformed, TooLarge };
Place place_reply(const uint8_t* payload, size_t n, uint8_t* reply);

// Writes a frame, its kHeaderSize bytes of `header` and then `n` bytes of
// `payload`, to a stream socket, waiting for room no longer than until
// `deadline`; the two parts go out together, neither copied. After anything
// but Done the stream is not to be used: part of the frame may be out.
enum class Write { Done, TimedOut, Failed };
Write write_frame(net::Socket fd, const uint8_t* header, const uint8_t* payload, size_t n,
                  std::chrono::steady_clock::time_point deadline);

// Trace text of one whole frame: frame header and message header fields by
// name, then the frame in hex, 16 bytes a line, each line behind `prefix`.
std::string describe_frame(const uint8_t* frame, size_t n, const std::string& prefix);

}  // namespace olmixlink::frame
