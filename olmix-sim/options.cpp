// SPDX-License-Identifier: MIT
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "olmixsim/sim.h"

namespace olmixsim::server {

namespace {

// Turns the command line into Options in one pass from left to right, then settles the TLS file
// names once the whole line is read. Numeric values go through a digits-only parser with a range
// for each option; the first bad one ends the pass as Wrong, with earlier options already stored.
bool parse_number(const char* text, unsigned long min, unsigned long max, unsigned long& out) {
    // strtoul itself would take leading blanks and a sign, and turn -1 into a huge number, so the
    // first character must be a digit.
    if (!text || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it. Where unsigned long has 32 bits,
    // 4294967296 comes back as 4294967295, which --drop-after allows, so only errno tells them
    // apart.
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && out >= min && out <= max;
}

}  // namespace

Parsed parse_options(int argc, const char* const* argv, Options& o, bool& exitOnStdinClose) {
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
        // From here on an option takes the next argument as its value, whatever it looks like:
        // --bind --help stores --help as the address.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) return Parsed::Wrong;
        ++i;
        unsigned long n = 0;
        ServeOptions& serving = o.serving;
        if (arg == "--bind") {
            o.bind = value;
        } else if (arg == "--tls-cert") {
            o.tlsCert = value;
        } else if (arg == "--tls-key") {
            o.tlsKey = value;
        } else if (arg == "--tls-client-ca") {
            o.tlsClientCa = value;
        } else if (arg == "--port" && parse_number(value, 0, 65535, n)) {
            // Written anew from the number, so 0080 becomes 80.
            o.port = std::to_string(n);
        } else if (arg == "--controllers" && parse_number(value, 1, olmixsim::kLastController + 1, n)) {
            o.controllers = n;
        } else if (arg == "--threads" && parse_number(value, 1, kMaxThreads, n)) {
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
    // One PEM file may hold both certificate and key. Without TLS both names stay empty.
    if (o.tlsKey.empty()) o.tlsKey = o.tlsCert;
    return Parsed::Serve;
}

}  // namespace olmixsim::server
