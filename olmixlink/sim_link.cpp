// SPDX-License-Identifier: MIT
#include "sim_link.h"

#include "frame.h"
#include "olmix/olmixlink.h"
#include "settings.h"

namespace olmixlink {

// Answers requests from a simulated controller held in the link. transmit runs the simulator and
// files the reply before it returns, so await has nothing to receive and at most holds back one
// poll.
SimLink::SimLink(uint32_t handle, uint32_t timeoutMs, uint16_t controller, bool hold)
    : Link(handle, timeoutMs), hold_(hold), sim_(controller) {}

uint16_t SimLink::transmit(const uint8_t* request, uint16_t n, Pending& p) {
    uint8_t out[olmixsim::kMaxReplySize];
    const size_t size = olmixsim::sim_handle(sim_, request, n, out, sizeof out);
    // Two leading bytes are cut off; a shorter output becomes an empty reply, where the bare
    // subtraction would wrap.
    answer(p, out + 2, size >= 2 ? size - 2 : 0);
    if (settings::trace()) {
        const auto f =
            frame::make_frame(frame::kReply, p.sequence, p.reply.data(), static_cast<uint16_t>(p.reply.size()));
        trace_frame("receives", f.data(), f.size());
    }
    return 0;
}

uint16_t SimLink::await(Pending& p) {
    if (hold_ && !p.polled) {
        p.polled = true;
        return OLMIX_LINK_PENDING;
    }
    return 0;
}

}  // namespace olmixlink
