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
#include "server.h"

namespace {

namespace server = olmixsim::server;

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

bool parse_number(const char* text, unsigned long min, unsigned long max, unsigned long& out) {
    if (!text || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && out >= min && out <= max;
}

enum class Parsed { Serve, Help, Version, Wrong };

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

Parsed parse_options(int argc, char** argv, server::Options& o, bool& exitOnStdinClose) {
    constexpr unsigned long kHour = 3600000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") return Parsed::Help;
        if (arg == "--version") return Parsed::Version;
        if (arg == "--trace") {
            o.serving.trace = true;
            continue;
        }
        if (arg == "--insecure-plaintext") {
            o.insecurePlaintext = true;
            continue;
        }
        if (arg == "--exit-on-stdin-close") {
            exitOnStdinClose = true;
            continue;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) return Parsed::Wrong;
        ++i;
        unsigned long n = 0;
        server::ServeOptions& serving = o.serving;
        if (arg == "--bind") {
            o.bind = value;
        } else if (arg == "--tls-cert") {
            o.tlsCert = value;
        } else if (arg == "--tls-key") {
            o.tlsKey = value;
        } else if (arg == "--tls-client-ca") {
            o.tlsClientCa = value;
        } else if (arg == "--port" && parse_number(value, 0, 65535, n)) {
            o.port = std::to_string(n);
        } else if (arg == "--controllers" && parse_number(value, 1, olmixsim::kLastController + 1, n)) {
            o.controllers = n;
        } else if (arg == "--threads" && parse_number(value, 1, server::kMaxThreads, n)) {
            serving.threads = n;
        } else if (arg == "--max-connections" && parse_number(value, 1, 1000000, n)) {
            serving.maxConnections = n;
        } else if (arg == "--evict-after-ms" && parse_number(value, 0, 24 * kHour, n)) {
            serving.evictAfterMs = n;
        } else if (arg == "--frame-timeout-ms" && parse_number(value, 1, kHour, n)) {
            serving.frameTimeoutMs = n;
        } else if (arg == "--idle-timeout-ms" && parse_number(value, 1, 24 * kHour, n)) {
            serving.idleTimeoutMs = n;
        } else if (arg == "--delay-ms" && parse_number(value, 0, kHour, n)) {
            serving.delayMs = n;
        } else if (arg == "--drop-after" && parse_number(value, 0, 0xFFFFFFFF, n)) {
            serving.dropAfter = n;
        } else {
            return Parsed::Wrong;
        }
    }
    // A key or client CA without the certificate that they go with.
    if (o.tlsCert.empty() && (!o.tlsKey.empty() || !o.tlsClientCa.empty())) return Parsed::Wrong;
    if (o.tlsKey.empty()) o.tlsKey = o.tlsCert;
    return Parsed::Serve;
}

}  // namespace

int main(int argc, char** argv) {
    static server::Options options;
    bool exitOnStdinClose = false;
    switch (parse_options(argc, argv, options, exitOnStdinClose)) {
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
