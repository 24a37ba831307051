// SPDX-License-Identifier: MIT
#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace olmixlink::frame {

namespace {

// Built from single bytes, so neither the host's byte order nor the alignment of `p` matters: 07
// 01 reads as 263.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    // The casts come before the shifts, as a top byte of 0x80 or more shifted by 24 would not fit
    // an int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Cuts the text at 255 characters, so longer output such as the hex dump is appended piece by
// piece. Arguments go to snprintf as they are and must match `fmt` exactly.
std::string format(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::string describe_request(const uint8_t* m, size_t n) {
    // The fixed fields end at offset 18. A shorter message would be read past its end, and n - 18
    // would wrap.
    if (n < 18) return format("short request of %zu bytes", n);
    return format(
        "reserved=%u length=%u requestCode=0x%02x prefixes=%u,%u,%u,%u,%u objectCode=%u objectIndex=%u "
        "qualifier=0x%02x count=%u body=%zu bytes",
        get16(m), get16(m + 2), m[4], m[5], m[6], m[7], m[8], get16(m + 9), get16(m + 11), get16(m + 13), m[15],
        get16(m + 16), n - 18);
}

// `p` is the reply from offset 2 on.
std::string describe_reply(const uint8_t* p, size_t n) {
    if (n < kMinReplyPayload) return format("short reply of %zu bytes", n);
    // Indexes here are message offsets less 2: p[2] is the byte at offset 4 of the reply.
    return format("length=%u replyCode=0x%02x statusHigh=0x%02x statusLow=0x%02x data=%zu bytes", get16(p), p[2], p[4],
                  p[6], n - kMinReplyPayload);
}

}  // namespace

void put_header(uint8_t* out, uint8_t kind, uint32_t sequence, uint16_t payloadLength, uint8_t flags) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = kind;
    out[3] = flags;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    out[8] = static_cast<uint8_t>(payloadLength);
    out[9] = static_cast<uint8_t>(payloadLength >> 8);
}

std::vector<uint8_t> make_frame(uint8_t kind, uint32_t sequence, const uint8_t* payload, uint16_t n) {
    // `n` is a u16, so it always fits the header's length field. `payload` may be null when `n` is
    // 0.
    std::vector<uint8_t> f(kHeaderSize + n);
    put_header(f.data(), kind, sequence, n);
    for (size_t i = 0; i < n; ++i) f[kHeaderSize + i] = payload[i];
    return f;
}

Parse parse_header(const uint8_t* in, size_t n, Header& out) {
    // Even a wrong magic is reported only once all ten bytes are there. `out` is written on Ok
    // alone.
    if (n < kHeaderSize) return Parse::Incomplete;
    const uint8_t kind = in[2];
    const uint8_t flags = in[3];
    if (in[0] != kMagic0 || in[1] != kMagic1 || kind < kRequest || kind > kFailure ||
        (flags != 0 && !(kind == kRequest && flags == kReceiveFollows))) {
        return Parse::Malformed;
    }
    out = {kind, flags, get32(in + 4), get16(in + 8)};
    return Parse::Ok;
}

bool reply_payload_well_formed(const uint8_t* payload, size_t n) {
    // The size test must come first, since get16 reads two bytes. `length` does not count itself,
    // so the shortest payload, 7 bytes, carries the value 5.
    return n >= kMinReplyPayload && get16(payload) + 2u == n;
}

// The pointers in `out` lead into `in`; nothing is copied, so they hold only while that buffer
// stays unchanged.
Parse next_reply_frame(const uint8_t* in, size_t n, ReplyFrame& out) {
    Header h{};
    const Parse parse = parse_header(in, n, h);
    if (parse != Parse::Ok) return parse;
    if (h.kind != kReply && h.kind != kFailure) return Parse::Malformed;
    // Judged from the header alone, so a bad frame is refused without waiting for its payload.
    if (h.kind == kFailure && h.payloadLength != kFailurePayload) return Parse::Malformed;
    // Cannot wrap, because Ok from parse_header means at least ten bytes. With 15 bytes here and a
    // payload of 7, 5 < 7 gives Incomplete.
    if (n - kHeaderSize < h.payloadLength) return Parse::Incomplete;
    out = {h.kind, h.sequence, in + kHeaderSize, h.payloadLength, in};
    return Parse::Ok;
}

void put_receive_arguments(uint8_t* out, uint16_t capacity, uint32_t expectedReplyCode) {
    out[0] = static_cast<uint8_t>(capacity);
    out[1] = static_cast<uint8_t>(capacity >> 8);
    for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<uint8_t>(expectedReplyCode >> (8 * i));
}

// Reads six bytes without a check, so the caller must have compared the payload length with
// kReceivePayload.
void get_receive_arguments(const uint8_t* payload, uint16_t& capacity, uint32_t& expectedReplyCode) {
    capacity = get16(payload);
    expectedReplyCode = get32(payload + 2);
}

uint16_t failure_status(const uint8_t* payload) { return get16(payload); }

// A longer greeting or a higher version is accepted too, so a newer peer is still recognised.
bool is_greeting(const ReplyFrame& f) {
    return f.kind == kReply && f.sequence == kGreetingSequence && f.payloadLength >= kGreetingPayload &&
           get16(f.payload) >= kVersion;
}

Place place_reply(const uint8_t* payload, size_t n, uint8_t* reply) {
    if (!reply_payload_well_formed(payload, n)) return Place::Malformed;
    // The capacity counts the buffer from offset 0, including its own two bytes: a payload of 7
    // needs 9, and 8 is TooLarge. The caller must have set it beforehand.
    if (2 + n > get16(reply)) return Place::TooLarge;
    std::memcpy(reply + 2, payload, n);
    return Place::Placed;
}

Write write_frame(net::Socket fd, const uint8_t* header, const uint8_t* payload, size_t n,
                  std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const size_t total = kHeaderSize + n;
    // Counts bytes sent across both parts. With n = 7, a first send of 4 leaves 6 header bytes and
    // the payload to offer; 9 more make `off` 13, and the last 4 bytes start at payload + 3.
    size_t off = 0;
    while (off < total) {
        const long r = off < kHeaderSize ? net::send_two(fd, header + off, kHeaderSize - off, payload, n)
                                         : net::send(fd, payload + (off - kHeaderSize), total - off);
        if (r > 0) {
            off += static_cast<size_t>(r);
        } else if (r < 0 && net::would_block()) {
            // Rounded up, so that a remaining fraction of a millisecond still waits instead of
            // counting as 0. The deadline is looked at only when the socket is full, so a frame
            // that fits at once goes out even after it.
            const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            // The cap of 60000 ms keeps the value within int. A wait that ends early or fails is
            // no verdict: before the deadline the loop tries the send again, and that result
            // decides.
            if (left <= 0 || net::wait(fd, true, static_cast<int>(std::min<long long>(left, 60000))) <= 0) {
                if (steady_clock::now() >= deadline) return Write::TimedOut;
            }
        } else {
            // A send that returns 0 ends here as well, since repeating it could loop without
            // progress.
            return Write::Failed;
        }
    }
    return Write::Done;
}

std::string describe_frame(const uint8_t* f, size_t n, const std::string& prefix) {
    Header h{};
    std::string text;
    // Bytes missing from or left over behind the frame make it unframed too; the hex dump below is
    // written either way.
    if (parse_header(f, n, h) != Parse::Ok || n != kHeaderSize + h.payloadLength) {
        text = prefix + format("unframed %zu bytes\n", n);
    } else {
        // Indexed by kind, which starts at 1, hence the empty first name. parse_header has already
        // limited the kind to 4.
        static constexpr const char* kKinds[] = {"", "request", "reply", "receive", "failure"};
        const uint8_t* payload = f + kHeaderSize;
        text = prefix + format("frame kind=%s%s sequence=%u payload=%u | ", kKinds[h.kind],
                               h.flags == kReceiveFollows ? " receiveFollows" : "", h.sequence, h.payloadLength);
        if (h.kind == kRequest) {
            // The length check inside describe_request matters, because parse_header does not look
            // at whether a payload suits its kind.
            text += describe_request(payload, h.payloadLength);
        } else if (h.kind == kReply && h.sequence == kGreetingSequence && h.payloadLength == kGreetingPayload) {
            // Tested before the general reply, which would call a two-byte greeting a short reply.
            text += format("greeting version=%u", get16(payload));
        } else if (h.kind == kReply) {
            text += describe_reply(payload, h.payloadLength);
        } else if (h.kind == kReceive && h.payloadLength == kReceivePayload) {
            text += format("capacity=%u expectedReplyCode=0x%02x", get16(payload), get32(payload + 2));
        } else if (h.kind == kFailure && h.payloadLength == kFailurePayload) {
            text += format("status=0x%04x", get16(payload));
        } else {
            // A receive or failure frame of the wrong length ends here, so its fields are not read
            // past the payload.
            text += format("%u bytes", h.payloadLength);
        }
        text += '\n';
    }
    for (size_t line = 0; line < n; line += 16) {
        text += prefix + format("  %04zx ", line);
        for (size_t i = line; i < n && i < line + 16; ++i) text += format(" %02x", f[i]);
        text += '\n';
    }
    return text;
}

}  // namespace olmixlink::frame
