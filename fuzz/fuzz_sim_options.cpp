// SPDX-License-Identifier: MIT
// Reads arbitrary command lines as olmix-sim does (parse_options) and holds
// what it accepts to the documented ranges; an accepted line, written out
// again option by option, must read back to the same options.
//
// Input: a command line (command_line.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "olmixsim/sim.h"
#include "options.h"

namespace {

namespace server = olmixsim::server;

// Aborts instead of returning, so that the fuzzer keeps the input as a crash; the checks below
// rely on this and go on without testing for an earlier failure.
[[noreturn]] void fail(const char* what, unsigned long got) {
    std::fprintf(stderr, "olmix-sim options: %s (%lu)\n", what, got);
    std::abort();
}

// Both bounds are inclusive: with 1 and 3600000, the values 1 and 3600000 pass, 0 and 3600001
// abort.
void in_range(const char* what, unsigned long v, unsigned long lowest, unsigned long highest) {
    if (v < lowest || v > highest) fail(what, v);
}

server::Parsed parse(const std::vector<std::string>& args, server::Options& o, bool& exitOnStdinClose) {
    const std::vector<const char*> argv = argv_of("olmix-sim", args);
    return server::parse_options(static_cast<int>(argv.size()), argv.data(), o, exitOnStdinClose);
}

// Also serves as the comparison of two option sets, so an option left out here is neither read
// back nor compared. A new option needs its entry here as well as its range check below.
std::vector<std::string> written_out(const server::Options& o, bool exitOnStdinClose) {
    std::vector<std::string> args{"--bind",
                                  o.bind,
                                  "--port",
                                  o.port,
                                  "--controllers",
                                  std::to_string(o.controllers),
                                  "--max-connections",
                                  std::to_string(o.serving.maxConnections),
                                  "--evict-after-ms",
                                  std::to_string(o.serving.evictAfterMs),
                                  "--frame-timeout-ms",
                                  std::to_string(o.serving.frameTimeoutMs),
                                  "--idle-timeout-ms",
                                  std::to_string(o.serving.idleTimeoutMs),
                                  "--delay-ms",
                                  std::to_string(o.serving.delayMs),
                                  "--drop-after",
                                  std::to_string(o.serving.dropAfter)};
    // Zero threads is written by leaving the option out; the second reading must then arrive at 0
    // from its defaults, or its own list gains a --threads and differs.
    if (o.serving.threads != 0) args.insert(args.end(), {"--threads", std::to_string(o.serving.threads)});
    if (o.serving.trace) args.push_back("--trace");
    if (exitOnStdinClose) args.push_back("--exit-on-stdin-close");
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = command_line(data, size);
    server::Options o;
    bool exitOnStdinClose = false;
    // Only a line accepted for serving is held to the ranges; any other outcome ends the run here.
    if (parse(args, o, exitOnStdinClose) != server::Parsed::Serve) return 0;

    constexpr unsigned long kHour = 3600000;
    // Turning the text into a number and back shows any spelling but the plain one: "080" gives
    // 80, then "80", which differs. A text without leading digits makes stoul throw, which ends
    // the run as a failure too.
    if (std::to_string(std::stoul(o.port)) != o.port) fail("port not in decimal digits", 0);
    in_range("port", std::stoul(o.port), 0, 65535);
    // Controllers are numbered from 0, so the highest count is one more than the last number.
    in_range("controllers", o.controllers, 1, olmixsim::kLastController + 1);
    in_range("threads", o.serving.threads, 0, server::kMaxThreads);
    in_range("connections", o.serving.maxConnections, 1, 1000000);
    in_range("eviction's silence", o.serving.evictAfterMs, 0, 24 * kHour);
    in_range("frame time-out", o.serving.frameTimeoutMs, 1, kHour);
    in_range("idle time-out", o.serving.idleTimeoutMs, 1, 24 * kHour);
    in_range("delay", o.serving.delayMs, 0, kHour);
    in_range("drop after", o.serving.dropAfter, 0, 0xFFFFFFFF);

    // Starts from fresh defaults, so that a value lost in writing out cannot survive from the
    // first reading.
    server::Options again;
    bool exitAgain = false;
    if (parse(written_out(o, exitOnStdinClose), again, exitAgain) != server::Parsed::Serve) {
        fail("accepted options written out refused", 0);
    }
    if (written_out(again, exitAgain) != written_out(o, exitOnStdinClose)) fail("options read back differ", 0);
    return 0;
}
