// SPDX-License-Identifier: MIT
// Feeds arbitrary requests to the simulated controller's request handler,
// several to one controller so that what a write leaves behind is read
// back. Each request lies in a buffer of exactly its size and each reply
// buffer has exactly the room offered, so the address sanitizer reports any
// access beyond them. Every reply must be a whole reply message that fits.
//
// Input, read from the front, until it runs out: u8 room selector (0 offers
// the full room, anything else that many bytes), u16 request size, the
// request's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "olmixsim/sim.h"

namespace {

[[noreturn]] void fail(const char* what, size_t got, size_t limit) {
    std::fprintf(stderr, "sim_handle: %s (%zu, %zu)\n", what, got, limit);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    olmixsim::SimState state;
    size_t at = 0;
    while (at + 3 <= size) {
        const size_t selector = data[at];
        const size_t room = selector == 0 ? olmixsim::kMaxReplySize : selector;
        const size_t n = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        at += 3;
        std::unique_ptr<uint8_t[]> request(new uint8_t[n]);
        std::memcpy(request.get(), data + at, n);
        at += n;

        std::unique_ptr<uint8_t[]> reply(new uint8_t[room]);
        std::memset(reply.get(), 0xA5, room);
        const size_t written = olmixsim::sim_handle(state, request.get(), n, reply.get(), room);

        if (written > room) fail("reply larger than the room", written, room);
        if (written == 0) {
            for (size_t k = 0; k < room; ++k) {
                if (reply[k] != 0xA5) fail("wrote into a room too small for the reply", k, room);
            }
            if (room >= olmixsim::kMaxReplySize) fail("no reply within the full room", written, room);
            continue;
        }
        if (written < 9) fail("reply shorter than its header", written, 9);
        if (written > olmixsim::kMaxReplySize) {
            fail("reply larger than any caller takes", written, olmixsim::kMaxReplySize);
        }
        if (reply[0] != 0 || reply[1] != 0) fail("capacity field not left 0", reply[0] | (reply[1] << 8), 0);
        const size_t length = reply[2] | (reply[3] << 8);
        if (written != 4 + length) fail("size is not 4 plus the reply's length", written, 4 + length);
    }
    return 0;
}
