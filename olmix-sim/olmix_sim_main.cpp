// SPDX-License-Identifier: MIT
// olmix-sim: serves simulated controllers over TCP, each on its own port, to
// any number of clients at once, in the framing of the project's link library.
//
// stdout: first one "listening on HOST:PORT" line for each controller, in
// number order, then one "record ..." line for each text command, rename
// and written block ("record controller=N ..." for controllers above 0).
// stderr: connections and, with --trace, every frame.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "olmixsim/sim.h"
#include "options.h"
#include "server.h"

namespace {

namespace server = olmixsim::server;
using olmixsim::server::Parsed;

constexpr char kUsage[] =
    "usage: olmix-sim [OPTION]...\n"
    "Serves simulated controllers over TCP.\n"
    "  --bind ADDR              address to listen on (default 127.0.0.1, loopback only);\n"
    "                           one that other hosts reach needs TLS or --insecure-plaintext\n"
    "  --tls-cert FILE          serve inside TLS with this PEM certificate (chain)\n"
    "  --tls-key FILE           and its PEM private key (default: in --tls-cert)\n"
    "  --tls-client-ca FILE     require a client certificate from these PEM CAs\n"
    "  --insecure-plaintext     allow a bind that other hosts reach without TLS\n"
    "  --port N                 port of controller 0 (default 47800; 0 picks free ones)\n"
    "  --controllers N          serve N distinct controllers, numbers 0 to N-1, on\n"
    "                           the --port and the N-1 ports after it (default 1,\n"
    "                           at most 1000)\n"
    "  --threads N              threads that serve connections (default: one for each\n"
    "                           core it may run on, at most 16; at most 64)\n"
    "  --max-connections N      connections at once, of all controllers (default 1024)\n"
    "  --evict-after-ms N       when a new client finds no room (the connections at\n"
    "                           --max-connections, or no descriptor left), close the\n"
    "                           connection silent longest for it if silent N ms at\n"
    "                           least (default 1000); else the new one is closed\n"
    "  --frame-timeout-ms N     time for a frame to arrive whole once it has begun, and\n"
    "                           for a client to take a reply (default 5000)\n"
    "  --idle-timeout-ms N      close a connection silent for N ms (default 600000)\n"
    "  --delay-ms N             wait N ms before sending each reply\n"
    "  --drop-after N           answer N requests on each connection, then close it\n"
    "                           when the next one comes, unanswered\n"
    "  --trace                  print every frame to stderr\n"
    "  --exit-on-stdin-close    end when standard input reaches its end\n"
    "  --help                   print this text\n"
    "  --version                print the version\n";

// A parent that holds the other end of a pipe on standard input ends the
// server by closing it, also where it cannot send a signal (Windows). The
// process ends itself, so that its sockets close with it.
void exit_when_stdin_closes() {
    std::thread([] {
        char ignored[256];
        while (std::fread(ignored, 1, sizeof ignored, stdin) > 0) {
        }
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    static server::Options options;
    bool exitOnStdinClose = false;
    switch (server::parse_options(argc, argv, options, exitOnStdinClose)) {
    case Parsed::Help: std::fputs(kUsage, stdout); return 0;
    case Parsed::Version: std::printf("olmix-sim %s\n", OLMIX_VERSION); return 0;
    case Parsed::Wrong: std::fputs(kUsage, stderr); return 2;
    case Parsed::Serve: break;
    }
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (exitOnStdinClose) exit_when_stdin_closes();
    return server::run(options);
}
