// SPDX-License-Identifier: MIT
// olmix-sim's server: simulated controllers on consecutive TCP ports, served
// by a fixed pool of threads, each an event loop over its own connections
// (on POSIX a loop left with one connection waits in its receive instead).
//
// No client can take the server down or hold its resources for ever:
// - at most `maxConnections` connections at once; one more is accepted and
//   closed at once, as is one that finds no descriptor or memory left;
// - a frame whose first byte came must be whole within `frameTimeoutMs`, and
//   a reply that waits to be sent must go out within it (a client that does
//   not read its replies is dropped; the server itself never waits on one);
// - a connection that sends nothing for `idleTimeoutMs` is closed;
// - a request longer than any the controller takes (kLargestRequest bytes)
//   is read past and answered as malformed, so a connection's buffers have
//   a fixed size;
// - the pool is started once: a thread that cannot be started leaves the
//   others, at least the main thread, to serve.
#pragma once

#include <cstddef>
#include <string>

#include "request_stream.h"

namespace olmixsim::server {

inline constexpr int kBacklog = 4096;  // the system may cap it (somaxconn)
inline constexpr unsigned kMaxThreads = 64;

struct Options {
    std::string bind = "127.0.0.1";
    std::string port = "47800";          // the first controller's; "0": free ports
    unsigned long controllers = 1;
    unsigned long threads = 0;           // 0: one for each core, at most 16
    unsigned long maxConnections = 1024;  // of all controllers together
    unsigned long frameTimeoutMs = 5000;
    unsigned long idleTimeoutMs = 600000;
    unsigned long delayMs = 0;    // before sending each reply
    unsigned long dropAfter = 0;  // answer this many requests per connection, then close it; 0: never
    bool trace = false;           // every frame to stderr
};

// Listens for every controller, prints "listening on HOST:PORT" for each in
// number order, then serves for ever. Returns only when it cannot listen
// (an exit status).
int run(const Options& options);

}  // namespace olmixsim::server
