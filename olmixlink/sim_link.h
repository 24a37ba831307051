// SPDX-License-Identifier: MIT
// A link to a simulated controller of its own in this process. It answers a
// request when it is sent, so the first poll finds the reply; with `hold`
// the first poll of each request finds none yet, as with a real controller.
#pragma once

#include "link.h"
#include "olmixsim/sim.h"

namespace olmixlink {

class SimLink final : public Link {
public:
    SimLink(uint32_t handle, uint32_t timeoutMs, uint16_t controller, bool hold);

private:
    uint16_t transmit(const uint8_t* request, uint16_t n, Pending& p) override;
    uint16_t await(Pending& p) override;
    uint16_t settle(Pending& p) override { return await(p); }

    const bool hold_;
    olmixsim::SimState sim_;
};

}  // namespace olmixlink
