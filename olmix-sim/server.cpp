// SPDX-License-Identifier: MIT
#include "server.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "olmixsim/sim.h"
#include "tls_server.h"

namespace olmixsim::server {

namespace {

namespace net = olmixnet;

// Sets up one simulated controller and one listening socket for each port, then hands both to the
// frame server for good. The two lists grow in step, so a listener's index finds its controller in
// answer(). Setup runs in order: sockets, TLS, the check of the bind address, the listeners, and
// only then their lines on stdout.
static_assert(kLargestReply == kMaxReplySize, "the frame server's reply room is the controller's largest reply");

// Each listener's requests go to the controller of the same number.
size_t answer(void* context, size_t listener, const uint8_t* request, size_t n, uint8_t* reply) {
    auto& states = *static_cast<std::deque<SimState>*>(context);
    return sim_handle(states[listener], request, n, reply, kMaxReplySize);
}

std::mutex recordMutex;

void print_record(unsigned number, const Record& r) {
    // Formatted before the lock, so that threads wait for each other only while a line is written
    // and flushed.
    const std::string text = describe(r);
    std::lock_guard lock(recordMutex);
    if (number == 0) {
        std::printf("record %s\n", text.c_str());
    } else {
        std::printf("record controller=%u %s\n", number, text.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int run(const Options& options) {
    if (!net::start()) {
        std::fprintf(stderr, "olmix-sim: no sockets: %s\n", net::error_text().c_str());
        return 1;
    }
    static std::unique_ptr<TlsServer> tls;
    // A copy, because the TLS server made below is put into it while the caller's options are
    // const.
    static ServeOptions serving = options.serving;
    if (!options.tlsCert.empty()) {
        std::string why;
        tls = make_tls_server(options.tlsCert, options.tlsKey, options.tlsClientCa, why);
        if (!tls) {
            std::fprintf(stderr, "olmix-sim: %s\n", why.c_str());
            return 2;
        }
        serving.tls = tls.get();
    }
    if (!may_listen(serving, options.bind, options.insecurePlaintext, "olmix-sim")) return 2;
    // A deque leaves its elements in place as it grows at the end, so each SimState keeps its
    // address.
    static std::deque<SimState> controllers;
    static std::vector<net::Socket> listeners;
    const unsigned long firstPort = std::stoul(options.port);
    std::string lines;
    for (unsigned number = 0; number < options.controllers; ++number) {
        // Port 0 is asked for anew each time, so the system picks a free one for each controller.
        // Counting up from 65534, a third controller would need 65536, which ends the start with
        // status 1.
        const std::string port = firstPort == 0 ? "0" : std::to_string(firstPort + number);
        std::string shown;
        const net::Socket listener =
            firstPort + number > 65535 ? net::kNoSocket : net::listen_on(options.bind, port, kBacklog, shown);
        if (listener == net::kNoSocket) {
            std::fprintf(stderr, "olmix-sim: cannot listen on %s port %s: %s\n", options.bind.c_str(), port.c_str(),
                         net::error_text().c_str());
            return 1;
        }
        listeners.push_back(listener);
        SimState& state = controllers.emplace_back(number);
        state.onRecord = [number](const Record& r) { print_record(number, r); };
        lines += "listening on " + shown + "\n";
    }
    // Every controller's line in one write, so that a reader that has the
    // first one has them all.
    std::fputs(lines.c_str(), stdout);
    // serve() never returns, and a piped stdout could hold the lines in its buffer.
    std::fflush(stdout);
    serve(serving, listeners, Backend{answer, &controllers});
}

}  // namespace olmixsim::server
