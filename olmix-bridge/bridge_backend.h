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

struct Served {
    std::vector<ServedController>& controllers;
    Audit& audit;
};

// The backend over `served`, which outlives the server.
olmixsim::server::Backend bridge_backend(Served& served);

}  // namespace olmixbridge
