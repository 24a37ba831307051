// SPDX-License-Identifier: MIT
#include "frame_coding.h"

#include <cstdio>

namespace olmixsim::framing {

namespace {
constexpr uint8_t kMagic0 = 'O';
constexpr uint8_t kMagic1 = 'X';
constexpr uint8_t kRequest = 1;
constexpr uint8_t kReply = 2;
constexpr uint8_t kReceive = 3;
constexpr uint8_t kFailure = 4;
constexpr uint8_t kReceiveFollows = 1;
}  // namespace

// Fills `out` only when it returns Request or Receive; on Incomplete or Malformed it is left as it
// was. The payload need not have arrived, and its length is passed on as sent, unchecked.
Head read_request_head(const uint8_t* in, size_t n, RequestHead& out) {
    if (n < kHeader) return Head::Incomplete;
    // The follow-up flag is accepted in a request alone; a receive header with any flag set is
    // Malformed.
    const bool request = in[2] == kRequest && (in[3] == 0 || in[3] == kReceiveFollows);
    const bool receive = in[2] == kReceive && in[3] == 0;
    if (in[0] != kMagic0 || in[1] != kMagic1 || (!request && !receive)) return Head::Malformed;
    // Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a
    // signed int once moved up 24 bits. Bytes 01 02 00 00 give 513.
    out.sequence = static_cast<uint32_t>(in[4]) | (static_cast<uint32_t>(in[5]) << 8) |
                   (static_cast<uint32_t>(in[6]) << 16) | (static_cast<uint32_t>(in[7]) << 24);
    out.payloadLength = static_cast<uint16_t>(in[8] | (in[9] << 8));
    out.receiveFollows = request && in[3] == kReceiveFollows;
    return request ? Head::Request : Head::Receive;
}

void write_failure(uint8_t* out, uint32_t sequence, uint16_t status) {
    write_reply_head(out, sequence, 2);
    // Has to come after write_reply_head, which sets the kind to reply.
    out[2] = kFailure;
    out[kHeader] = static_cast<uint8_t>(status);
    out[kHeader + 1] = static_cast<uint8_t>(status >> 8);
}

void write_greeting(uint8_t* out) {
    write_reply_head(out, 0, 2);
    out[kHeader] = 1;
    out[kHeader + 1] = 0;
}

void write_reply_head(uint8_t* out, uint32_t sequence, uint16_t payloadLength) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = kReply;
    out[3] = 0;
    // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    out[8] = static_cast<uint8_t>(payloadLength);
    out[9] = static_cast<uint8_t>(payloadLength >> 8);
}

std::string describe(const uint8_t* frame, size_t n, const std::string& prefix) {
    std::string text = prefix;
    char line[96];
    if (n >= kHeader) {
        std::snprintf(line, sizeof line, "kind=%u sequence=%u payload=%u bytes\n", frame[2],
                      static_cast<unsigned>(frame[4] | (frame[5] << 8) | (frame[6] << 16)) |
                          (static_cast<unsigned>(frame[7]) << 24),
                      static_cast<unsigned>(frame[8] | (frame[9] << 8)));
    } else {
        std::snprintf(line, sizeof line, "short frame of %zu bytes\n", n);
    }
    text += line;
    // Twenty bytes make a line of 16 and one of 4; with n = 0 only the heading line is returned.
    for (size_t at = 0; at < n; at += 16) {
        text += prefix;
        for (size_t i = at; i < n && i < at + 16; ++i) {
            std::snprintf(line, sizeof line, i == at ? "%02x" : " %02x", frame[i]);
            text += line;
        }
        text += '\n';
    }
    return text;
}

}  // namespace olmixsim::framing
