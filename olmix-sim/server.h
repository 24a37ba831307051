// SPDX-License-Identifier: MIT
// olmix-sim's server: simulated controllers on consecutive TCP ports, each
// port's requests answered by its own controller, served by the frame
// server (frame_server.h) under its limits.
#pragma once

#include <string>

#include "frame_server.h"

namespace olmixsim::server {

struct Options {
    std::string bind = "127.0.0.1";
    std::string port = "47800";  // the first controller's; "0": free ports
    unsigned long controllers = 1;
    ServeOptions serving;
};

// Listens for every controller, prints "listening on HOST:PORT" for each in
// number order, then serves for ever. Returns only when it cannot listen
// (an exit status).
int run(const Options& options);

}  // namespace olmixsim::server
