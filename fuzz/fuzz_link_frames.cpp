// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the link library's receive path as it sees them
// from a TCP peer: the stream is cut into reply and failure frames, and every
// reply frame is placed into a reply buffer of exactly the capacity it announces, so the
// address sanitizer reports any write beyond. Each step is checked against a
// reading of the frame layout written out here: the frames handed over, the
// bytes used, the verdict on the rest, and a buffer that holds the payload
// from offset 2 on or, for a refused reply, stays as it was.
//
// Input: u16 capacity of the reply buffer (at least 2), then the bytes that
// the peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame.h"

namespace {

namespace frame = olmixlink::frame;

constexpr uint8_t kUntouched = 0xA5;

[[noreturn]] void fail(const char* what, size_t got = 0) {
    std::fprintf(stderr, "link receive path: %s (%zu)\n", what, got);
    std::abort();
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }

struct Expected {
    std::vector<size_t> frameStarts;
    frame::Parse parse;
    size_t used;
};

// The reply frames at the start of the stream, read field by field.
Expected expected_frames(const uint8_t* s, size_t n) {
    Expected e{{}, frame::Parse::Ok, 0};
    for (size_t& at = e.used; at < n; at += frame::kHeaderSize + get16(s + at + 8)) {
        const uint8_t* f = s + at;
        // A reply, or a failure frame, whose payload is a u16 status.
        if (n - at >= frame::kHeaderSize &&
            (f[0] != 'O' || f[1] != 'X' || (f[2] != 2 && f[2] != 4) || f[3] != 0 || (f[2] == 4 && get16(f + 8) != 2))) {
            e.parse = frame::Parse::Malformed;
            break;
        }
        if (n - at < frame::kHeaderSize || n - at - frame::kHeaderSize < get16(f + 8)) {
            e.parse = frame::Parse::Incomplete;
            break;
        }
        e.frameStarts.push_back(at);
    }
    return e;
}

void check_placing(const uint8_t* payload, size_t n, uint16_t capacity) {
    std::unique_ptr<uint8_t[]> reply(new uint8_t[capacity]);
    std::memset(reply.get(), kUntouched, capacity);
    reply[0] = static_cast<uint8_t>(capacity);
    reply[1] = static_cast<uint8_t>(capacity >> 8);
    const frame::Place place = frame::place_reply(payload, n, reply.get());

    if (get16(reply.get()) != capacity) fail("capacity field overwritten", get16(reply.get()));
    const bool wellFormed = n >= 7 && get16(payload) + 2u == n;
    const frame::Place expected = !wellFormed        ? frame::Place::Malformed
                                  : 2 + n > capacity ? frame::Place::TooLarge
                                                     : frame::Place::Placed;
    if (place != expected) fail("wrong verdict on a reply", static_cast<size_t>(place));
    size_t written = 2;
    if (place == frame::Place::Placed) {
        if (std::memcmp(reply.get() + 2, payload, n) != 0) fail("placed bytes differ from the payload");
        written += n;
    }
    static const std::vector<uint8_t> untouched(UINT16_MAX, kUntouched);
    if (std::memcmp(reply.get() + written, untouched.data(), capacity - written) != 0) {
        fail("reply buffer written outside the placed payload");
    }
}

// The trace text of a frame, or of bytes that are none. It costs a formatted
// print per byte while its every branch is met within a few lines: more and
// longer texts per input would only slow the fuzzing down.
void describe(const uint8_t* bytes, size_t n) {
    constexpr size_t kDescribed = 64;
    if (n <= kDescribed) (void)frame::describe_frame(bytes, n, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t capacity = std::max<uint16_t>(get16(data), 2);
    const uint8_t* stream = data + 2;
    const size_t n = size - 2;

    const Expected expected = expected_frames(stream, n);
    size_t index = 0;
    const frame::Taken taken = frame::take_reply_frames(stream, n, [&](const frame::ReplyFrame& f) {
        if (index >= expected.frameStarts.size()) fail("a frame handed over beyond the reply frames", index);
        const uint8_t* start = stream + expected.frameStarts[index++];
        if (f.frame != start || f.payload != start + frame::kHeaderSize) fail("frame at the wrong place", index);
        if (f.sequence != get32(start + 4) || f.payloadLength != get16(start + 8) || f.kind != start[2]) {
            fail("frame fields differ", index);
        }
        if (f.kind == frame::kFailure) {
            if (frame::failure_status(f.payload) != get16(start + frame::kHeaderSize)) fail("failure status differs");
        } else {
            check_placing(f.payload, f.payloadLength, capacity);
        }
        if (index == 1) describe(f.frame, frame::kHeaderSize + f.payloadLength);
    });
    if (index != expected.frameStarts.size()) fail("reply frames left out", index);
    if (taken.parse != expected.parse) fail("wrong verdict on the stream", static_cast<size_t>(taken.parse));
    if (taken.used != expected.used) fail("wrong count of bytes used", taken.used);
    if (taken.used < n) describe(stream + taken.used, n - taken.used);
    return 0;
}
