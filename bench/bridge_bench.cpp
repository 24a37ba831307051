// SPDX-License-Identifier: MIT
// The round trip of a call through olmix-bridge beside the same call
// straight to olmix-sim, at 1, 8 and 64 clients on loopback, side by side in
// one run: the bridge serves the link library's TCP link to the same
// olmix-sim (--open tcp:...). Each client calls through a link and session
// of its own; blocks of the two sides alternate. Printed: each side's p50
// and p99 in µs, what the bridge adds to them, and the calls a second that
// the bridge's one shared link carries.
//
// usage: olmix_bridge_bench [--block-ms N] [--rounds N]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "olmix/olmix.h"
#include "olmix/olmixlink.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct alignas(OLMIX_SESSION_ALIGNMENT) SessionMemory {
    uint8_t bytes[16384];
};

struct Block {
    std::vector<double> micros;  // each call's round trip
    double seconds = 0;
};

// `clients` threads, each on its own link to `address`, call for `length`.
Block run_block(const std::string& address, size_t clients, std::chrono::milliseconds length) {
    std::vector<std::vector<double>> took(clients);
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::vector<std::thread> threads;
    for (size_t k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            LinkHandle link = 0;
            if (OlmixLinkOpen(address.c_str(), &link) != 0) {
                failed = true;
                return;
            }
            SessionMemory memory;
            OlmixSession* session = OLMIX_SessionInit(memory.bytes, OLMIX_SessionSize(), link);
            took[k].reserve(1 << 16);
            while (!go) std::this_thread::yield();
            while (!stop) {
                TaggedValue spindle[4];
                const auto start = Clock::now();
                if (OLMIX_Session_Spindle(session, 0, spindle, OLMIX_MODE_SEND_RECEIVE) != 0) {
                    failed = true;
                    break;
                }
                took[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            OlmixLinkClose(link);
        });
    }
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(length);
    stop = true;
    for (std::thread& t : threads) t.join();
    if (failed) {
        std::fprintf(stderr, "a call to %s failed\n", address.c_str());
        std::exit(1);
    }
    Block b;
    b.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& t : took) b.micros.insert(b.micros.end(), t.begin(), t.end());
    return b;
}

double percentile(std::vector<double>& v, double p) {
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

}  // namespace

int main(int argc, char** argv) {
    long blockMs = 1000, rounds = 3;
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string arg = argv[k];
        const long value = std::atol(argv[k + 1]);
        if (arg == "--block-ms") blockMs = std::clamp(value, 50L, 60000L);
        if (arg == "--rounds") rounds = std::clamp(value, 1L, 100L);
    }
    std::signal(SIGPIPE, SIG_IGN);
    int simPort = 0, bridgePort = 0;
    const pid_t sim = start_server({OLMIX_SIM_PROGRAM, "--port", "0"}, simPort);
    const pid_t bridge = start_server({OLMIX_BRIDGE_PROGRAM, "--library", OLMIX_LINK_LIBRARY, "--open",
                                       "tcp:127.0.0.1:" + std::to_string(simPort), "--port", "0"},
                                      bridgePort);
    const std::string direct = "tcp:127.0.0.1:" + std::to_string(simPort);
    const std::string through = "tcp:127.0.0.1:" + std::to_string(bridgePort);
    const auto length = std::chrono::milliseconds(blockMs);
    std::printf(
        "OLMIX_Spindle round trip, µs   clients   direct p50    p99   bridge p50    p99   added p50    p99"
        "   bridge calls/s\n");
    for (const size_t clients : {1, 8, 64}) {
        run_block(direct, clients, length / 4);  // warm up
        run_block(through, clients, length / 4);
        Block sides[2];
        for (long r = 0; r < rounds; ++r) {
            for (int k = 0; k < 2; ++k) {
                const int side = static_cast<int>((r + k) % 2);  // each side runs first in turn
                Block b = run_block(side == 0 ? direct : through, clients, length);
                sides[side].micros.insert(sides[side].micros.end(), b.micros.begin(), b.micros.end());
                sides[side].seconds += b.seconds;
            }
        }
        const double d50 = percentile(sides[0].micros, 0.50), d99 = percentile(sides[0].micros, 0.99);
        const double b50 = percentile(sides[1].micros, 0.50), b99 = percentile(sides[1].micros, 0.99);
        std::printf("%-30s %9zu %12.1f %6.1f %12.1f %6.1f %11.1f %6.1f %16.0f\n", "", clients, d50, d99, b50, b99,
                    b50 - d50, b99 - d99, static_cast<double>(sides[1].micros.size()) / sides[1].seconds);
        std::fflush(stdout);
    }
    for (const pid_t pid : {bridge, sim}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}
