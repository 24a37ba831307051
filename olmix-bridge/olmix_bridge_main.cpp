// SPDX-License-Identifier: MIT
// olmix-bridge: puts a controller's link library on the network. Each
// served controller's clients speak the frames of olmix-sim to its port, so
// that tcp:HOST:PORT works unchanged in the link library and everything
// built on it.
//
// stdout: one "listening on HOST:PORT" line for each controller, in the
// order given, once it accepts. stderr: connections, the audit trail and
// late replies dropped.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_backend.h"
#include "link_library.h"
#include "olmixnet/socket.h"
#include "settings.h"
#include "tls_server.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

using namespace olmixbridge;
namespace net = olmixnet;

// Set once every controller is served; a stop before has nothing to end.
std::atomic<std::vector<ServedController>*> servedControllers{nullptr};

// SIGINT or SIGTERM (Ctrl-C or Ctrl-Break on Windows): the exchanges under
// way end, then the process, with status 0.
[[noreturn]] void finish() {
    if (std::vector<ServedController>* controllers = servedControllers.load(std::memory_order_acquire)) {
        for (ServedController& c : *controllers) c.link->stop();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

#if defined(_WIN32)
BOOL WINAPI on_console_event(DWORD) { finish(); }
#endif

// Blocks the stop signals in every thread to come; one thread takes them.
void take_stop_signals() {
#if defined(_WIN32)
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    static sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([] {
        int signal = 0;
        sigwait(&stops, &signal);
        finish();
    }).detach();
#endif
}

int fail(const std::string& why, int status) {
    std::fprintf(stderr, "olmix-bridge: %s\n", why.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        switch (parse_command_line(std::vector<std::string>(argv + 1, argv + argc), settings)) {
        case Command::Help: std::fputs(kUsage, stdout); return 0;
        case Command::Version: std::printf("olmix-bridge %s\n", OLMIX_VERSION); return 0;
        case Command::Serve: break;
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "olmix-bridge: %s\n%s", e.what(), kUsage);
        return 2;
    }
    std::string warning;
    if (const std::string problem = bind_problem(settings, warning); !problem.empty()) return fail(problem, 2);
    if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
    static std::unique_ptr<olmixsim::server::TlsServer> tls;
    if (!settings.tlsCert.empty()) {
        std::string why;
        tls = olmixsim::server::make_tls_server(settings.tlsCert, settings.tlsKey, settings.tlsClientCa, why);
        if (!tls) return fail(why, 2);
    }

    std::string error;
    const auto library = load_link_library(settings.library, error);
    if (!library) return fail(error, 1);
    if (!net::start()) return fail("no sockets: " + net::error_text(), 1);
    take_stop_signals();

    static Audit audit;
    static std::vector<ServedController> controllers;
    static std::vector<net::Socket> listeners;
    std::string lines;
    for (const ControllerSettings& c : settings.controllers) {
        LinkHandle handle = c.handle.value_or(0);
        if (!c.handle) {
            if (!library->open)
                return fail(settings.library + " has no OlmixLinkOpen: give handle in place of open", 1);
            if (const uint16_t status = library->open(c.open.c_str(), &handle); status != 0) {
                return fail("controller " + c.name + ": cannot open '" + c.open + "': status " + std::to_string(status),
                            1);
            }
        }
        std::string shown;
        const net::Socket listener =
            net::listen_on(settings.bind, std::to_string(c.port), olmixsim::server::kBacklog, shown);
        if (listener == net::kNoSocket) {
            return fail(
                "cannot listen on " + settings.bind + " port " + std::to_string(c.port) + ": " + net::error_text(), 1);
        }
        listeners.push_back(listener);
        ControllerPolicy policy{c.name, c.writes, std::chrono::milliseconds(c.timeoutMs)};
        controllers.push_back({std::make_unique<ControllerLink>(policy, *library, handle, audit), c.allow});
        lines += "listening on " + shown + "\n";
    }
    servedControllers.store(&controllers, std::memory_order_release);
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
    static Served served{controllers, audit};
    olmixsim::server::ServeOptions options;
    options.program = "olmix-bridge";
    options.tls = tls.get();
    options.maxConnections = settings.maxConnections;
    options.frameTimeoutMs = settings.frameTimeoutMs;
    options.idleTimeoutMs = settings.idleTimeoutMs;
    olmixsim::server::serve(options, listeners, bridge_backend(served));
}
