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
    std::string tlsCert, tlsKey, tlsClientCa;  // TLS with a certificate and key; clients' certificates from this CA
    bool insecurePlaintext = false;            // allows a bind that other hosts reach without TLS
    ServeOptions serving;
};

// Listens for every controller, prints "listening on HOST:PORT" for each in
// number order, then serves for ever. Returns only when it cannot listen
// (an exit status: 1, or 2 for TLS files that it cannot use or a bind that
// others reach without TLS).
int run(const Options& options);

}  // namespace olmixsim::server
