// SPDX-License-Identifier: MIT
// Feeds a stream to the link library's reassembly of reply frames
// (frame::ReplyStream) in pieces of arbitrary sizes, as receives return it,
// and holds it to the frames of the same stream read in one buffer
// (frame::take_reply_frames, which fuzz_link_frames holds to the layout):
// each frame handed over as soon as the piece that completes it arrives,
// with the same fields and payload bytes, in order; a malformed stream
// refused with the piece that completes the bad header, no sooner; and no
// more kept between pieces than the start of the one frame not yet whole.
//
// Input (pieced_stream.h): each piece byte a piece of 1 to 255 bytes, 0 a
// whole receive buffer of 4096; the stream is what the peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame.h"
#include "pieced_stream.h"

namespace {

namespace frame = olmixlink::frame;

constexpr size_t kReceiveBuffer = 4096;

[[noreturn]] void fail(const char* what, size_t got, size_t wanted) {
    std::fprintf(stderr, "link reassembly: %s (got %zu, wanted %zu)\n", what, got, wanted);
    std::abort();
}

struct Whole {
    size_t end;  // of the frame in the stream
    uint32_t sequence;
    const uint8_t* payload;
    uint16_t payloadLength;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PiecedStream input(data, size);
    const uint8_t* stream = input.stream;
    const size_t n = input.length;

    std::vector<Whole> wholes;
    const frame::Taken whole = frame::take_reply_frames(stream, n, [&](const frame::ReplyFrame& f) {
        wholes.push_back(
            {static_cast<size_t>(f.payload - stream) + f.payloadLength, f.sequence, f.payload, f.payloadLength});
    });
    // Where the stream is known to be bad: once its bad header is whole.
    const size_t refusedAt = whole.parse == frame::Parse::Malformed ? whole.used + frame::kHeaderSize : SIZE_MAX;

    frame::ReplyStream replies;
    size_t handed = 0, fed = 0;
    while (fed < n) {
        const size_t wanted = input.next_piece();
        const size_t length = std::min(wanted == 0 ? kReceiveBuffer : wanted, n - fed);
        // Each piece in a buffer of its own size, as a receive leaves it for
        // no longer than the call.
        std::unique_ptr<uint8_t[]> piece(new uint8_t[length]);
        std::memcpy(piece.get(), stream + fed, length);
        const frame::Parse parse = replies.take(piece.get(), length, [&](const frame::ReplyFrame& f) {
            if (handed >= wholes.size())
                fail("a frame handed over that the stream does not hold", handed, wholes.size());
            const Whole& w = wholes[handed++];
            if (w.end > fed + length) fail("a frame handed over before its last byte came", w.end, fed + length);
            if (f.sequence != w.sequence || f.payloadLength != w.payloadLength ||
                std::memcmp(f.payload, w.payload, w.payloadLength) != 0) {
                fail("a frame handed over with other fields or bytes", handed, 0);
            }
            if (f.frame + frame::kHeaderSize != f.payload) fail("frame and payload apart", handed, 0);
        });
        fed += length;
        if (parse == frame::Parse::Malformed) {
            if (fed < refusedAt) fail("refused before a bad header was whole", fed, refusedAt);
            if (handed != wholes.size()) fail("frames before the bad header not handed over", handed, wholes.size());
            return 0;
        }
        if (parse != frame::Parse::Ok) fail("a verdict other than Ok or Malformed", static_cast<size_t>(parse), 0);
        if (fed >= refusedAt) fail("a bad header taken", fed, refusedAt);
        size_t ended = 0;
        while (ended < wholes.size() && wholes[ended].end <= fed) ++ended;
        if (handed != ended) fail("frames completed but not handed over", handed, ended);
        const size_t taken = ended == 0 ? 0 : wholes[ended - 1].end;
        if (replies.kept() != fed - taken) fail("kept other than the unfinished frame", replies.kept(), fed - taken);
        if (replies.kept() >= frame::kHeaderSize + UINT16_MAX) fail("kept more than one frame", replies.kept(), 0);
    }
    if (handed != wholes.size()) fail("frames left out", handed, wholes.size());
    return 0;
}
