// SPDX-License-Identifier: MIT
// The frame server's backend in olmix-bridge: listener k serves controller
// k, whose link takes each request; a client from outside the controller's
// allow-list is refused as it connects, and counted.
#pragma once

#include <memory>
#include <vector>

#include "allow_list.h"
#include "audit.h"
#include "controller_link.h"
#include "frame_server.h"

namespace olmixbridge {

struct ServedController {
    std::unique_ptr<ControllerLink> link;
    std::vector<Network> allow;  // empty: loopback alone
};

class BridgeBackend final : public olmixsim::server::Backend {
public:
    BridgeBackend(std::vector<ServedController>& controllers, Audit& audit)
        : controllers_(controllers), audit_(audit) {}

    // Never called: requests go to take().
    size_t answer(size_t, const uint8_t*, size_t, uint8_t*) override { return 0; }
    bool answers_later() const override { return true; }
    bool admit(size_t listener, const sockaddr* peer, olmixsim::server::Session& session) override;
    void take(size_t listener, olmixsim::server::Session& session, uint32_t sequence, bool receiveFollows,
              const uint8_t* request, size_t n) override;
    void arguments(size_t listener, olmixsim::server::Session& session, uint32_t sequence, uint16_t capacity,
                   uint32_t expectedReplyCode) override;
    void closing(size_t listener, olmixsim::server::Session& session) override;

private:
    std::vector<ServedController>& controllers_;
    Audit& audit_;
};

}  // namespace olmixbridge
