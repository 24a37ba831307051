// SPDX-License-Identifier: MIT
// olmix-sim: serves one simulated controller over TCP to any number of
// clients at once, in the framing of the project's link library.
//
// stdout: first "listening on HOST:PORT", then one "record ..." line for each
// text command, rename and written block. stderr: connections and, with
// --trace, every frame.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "net.h"
#include "olmixsim/sim.h"

namespace {

namespace frame = olmixlink::frame;
namespace net = olmixlink::net;

// Gives each simulated controller its own port, state and lock, and each accepted connection a
// thread of its own. The main function opens all listeners before the first accept loop starts;
// from there a connection's thread reads a frame, passes its payload to the model, and writes the
// reply back under the same sequence number. Connections to one controller share its state, so
// requests reach the model one at a time. Log and record lines share a second, process-wide lock,
// which may be taken while a controller's lock is held but not the other way round.
struct Options {
    std::string bind = "127.0.0.1";
    std::string port = "47800";
    unsigned long delayMs = 0;
    unsigned long dropAfter = 0;  // 0: never
    unsigned long controllers = 1;
    bool trace = false;
};

constexpr char kUsage[] =
    "usage: olmix-sim [--bind ADDR] [--port N] [--delay-ms N] [--drop-after N] [--trace]\n"
    "  --bind ADDR      address to listen on (default 127.0.0.1, loopback only)\n"
    "  --port N         port to listen on (default 47800; 0 picks a free one)\n"
    "  --delay-ms N     wait N ms before sending each reply\n"
    "  --drop-after N   answer N requests on each connection, then close it\n"
    "                   when the next one comes, unanswered\n"
    "  --trace          print every frame to stderr\n";

// The first character must be a digit because strtoul itself would take leading blanks and a sign,
// and turn "-1" into a huge value. "80x" fails on the end check, and a number too long for
// unsigned long fails on errno. `out` may be written even when the result is false.
bool parse_number(const char* text, unsigned long max, unsigned long& out) {
    if (!text || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && out <= max;
}

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        if (arg == "--trace") {
            o.trace = true;
            continue;
        }
        // From here on each option takes a value, so a last argument without one is refused
        // whether or not its name is known.
        if (!value) return false;
        ++i;
        if (arg == "--bind") {
            o.bind = value;
        } else if (arg == "--port" && parse_number(value, 65535, n)) {
            o.port = std::to_string(n);
        } else if (arg == "--delay-ms" && parse_number(value, 3600000, n)) {
            o.delayMs = n;
        } else if (arg == "--drop-after" && parse_number(value, 0xFFFFFFFF, n)) {
            // The value 0 is accepted and leaves dropping switched off.
            o.dropAfter = n;
        } else if (arg == "--controllers" && parse_number(value, olmixsim::kLastController + 1, n) && n > 0) {
            o.controllers = n;
        } else {
            return false;
        }
    }
    return true;
}

// Must stay at one address once serving starts: the accept loop and the detached connection
// threads hold references to it. `controllerMutex` guards `controller`, while `options` is only
// read.
struct Server {
    explicit Server(const Options& o, unsigned number) : options(o), controller(number) {}
    Options options;
    std::mutex controllerMutex;
    olmixsim::SimState controller;
};
// Keeps lines from different threads whole, on stderr and for the records on stdout.
std::mutex outputMutex;

// Loops because a stream socket may deliver a frame in pieces. False means the peer closed or the
// receive failed, and bytes already read are then lost to the caller. With n = 0 it returns true
// without touching the socket, so an empty payload passes.
bool recv_exact(net::Socket fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const long r = net::receive(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
        } else if (r < 0 && net::interrupted()) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void trace(Server& s, unsigned client, const char* what, const std::vector<uint8_t>& f) {
    if (!s.options.trace) return;
    // The text is built before the lock is taken, so other threads wait only for the write.
    const std::string text = frame::describe_frame(f.data(), f.size(), "olmix-sim: client " + std::to_string(client) +
                                                                           " " + what + " ");
    std::lock_guard lock(outputMutex);
    std::fputs(text.c_str(), stderr);
}

void note(Server&, unsigned client, const char* what) {
    std::lock_guard lock(outputMutex);
    std::fprintf(stderr, "olmix-sim: client %u %s\n", client, what);
}

// Answers one connection's requests in order until it closes, sends what is
// no request frame, or reaches --drop-after.
void serve(Server& s, net::Socket fd, unsigned client) {
    note(s, client, "connected");
    unsigned long answered = 0;
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t head[frame::kHeaderSize];
        if (!recv_exact(fd, head, sizeof head)) break;
        frame::Header h{};
        // The stream has no other mark of where the next frame begins, so after a bad header the
        // connection can only be closed.
        if (frame::parse_header(head, sizeof head, h) != frame::Parse::Ok || h.kind != frame::kRequest) {
            note(s, client, "sent a malformed frame");
            break;
        }
        payload.resize(h.payloadLength);
        if (!recv_exact(fd, payload.data(), payload.size())) break;
        // Header and payload were read apart; they are joined again because the trace describes
        // whole frames.
        std::vector<uint8_t> request(head, head + sizeof head);
        request.insert(request.end(), payload.begin(), payload.end());
        trace(s, client, "receives", request);
        // Checked after the request is read and traced. With --drop-after 2 the third request
        // still shows up in the trace, then the connection closes without a reply to it.
        if (s.options.dropAfter != 0 && answered >= s.options.dropAfter) {
            note(s, client, "dropped (--drop-after)");
            break;
        }
        uint8_t reply[olmixsim::kMaxReplySize];
        size_t size;
        {
            // The lock covers the model call alone. Held any longer, the delay or a client slow to
            // read would stall the controller's other connections.
            std::lock_guard lock(s.controllerMutex);
            size = olmixsim::sim_handle(s.controller, payload.data(), payload.size(), reply, sizeof reply);
        }
        if (s.options.delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.options.delayMs));
        // The reply's first two bytes are the receiver's capacity field, which is not sent. A
        // reply of 124 bytes thus travels as a payload of 122. The buffer has room for the largest
        // reply, so the size is not 0 here and the subtraction cannot wrap.
        const std::vector<uint8_t> f =
            frame::make_frame(frame::kReply, h.sequence, reply + 2, static_cast<uint16_t>(size - 2));
        trace(s, client, "sends", f);
        // A blocking socket: the deadline is never met.
        if (frame::write_all(fd, f, std::chrono::steady_clock::time_point::max()) != frame::Write::Done) break;
        ++answered;
    }
    // Each way out of the loop leads here; this thread owns the socket and closes it once.
    net::close(fd);
    note(s, client, "gone");
}

// Tries the resolved addresses in turn and keeps the first that can be both bound and listened on;
// `shown` is set only on success.
net::Socket listen_on(const Options& o, const std::string& port, std::string& shown) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(o.bind.c_str(), port.c_str(), &hints, &found) != 0) return net::kNoSocket;
    net::Socket fd = net::kNoSocket;
    for (addrinfo* ai = found; ai && fd == net::kNoSocket; ai = ai->ai_next) {
        fd = net::open_stream(ai->ai_family, ai->ai_protocol, false);
        if (fd == net::kNoSocket) continue;
        // Has to come before bind, which is where address reuse is decided.
        net::allow_address_reuse(fd);
        if (::bind(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0 || ::listen(fd, 16) != 0) {
            net::close(fd);
            fd = net::kNoSocket;
        }
    }
    ::freeaddrinfo(found);
    if (fd == net::kNoSocket) return net::kNoSocket;
    // Asks the socket for its address instead of echoing the options, so port 0 is shown as the
    // port the system picked.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char host[NI_MAXHOST], service[NI_MAXSERV];
    ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    // An IPv6 host gets brackets to keep its colons apart from the port's, as in [::1]:47800.
    shown = bound.ss_family == AF_INET6 ? std::string("[") + host + "]:" + service : std::string(host) + ":" + service;
    return fd;
}

void accept_loop(Server& server, net::Socket listener) {
    // The count also advances on a failed accept, so client numbers may have gaps. Each controller
    // counts from 1 on its own.
    for (unsigned client = 1;; ++client) {
        const net::Socket fd = net::accept(listener);
        if (fd == net::kNoSocket) {
            const net::AcceptFailure failure = net::accept_failure();
            // Without the pause, a failure that lasts would turn this loop into a busy one.
            if (failure == net::AcceptFailure::RetryLater) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (failure != net::AcceptFailure::Fatal) continue;
            std::fprintf(stderr, "olmix-sim: accept: %s\n", net::error_text().c_str());
            std::exit(1);
        }
        net::set_no_delay(fd);
        // Ownership of the socket passes to the new thread.
        std::thread(serve, std::ref(server), fd, client).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
#if defined(SIGPIPE)
    // Writing to a connection the peer has closed then fails with an error that ends that
    // connection, instead of a signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (!net::start()) {
        std::fprintf(stderr, "olmix-sim: no sockets: %s\n", net::error_text().c_str());
        return 1;
    }
    // A deque because a Server holds a mutex and cannot be moved: adding at the end leaves earlier
    // elements in place, so references stay valid.
    static std::deque<Server> servers;
    std::vector<net::Socket> listeners;
    const unsigned long firstPort = std::stoul(options.port);
    for (unsigned number = 0; number < options.controllers; ++number) {
        // With port 0 each controller asks for a free port of its own; otherwise ports run upward,
        // 47800, 47801 and so on.
        const std::string port = firstPort == 0 ? "0" : std::to_string(firstPort + number);
        std::string shown;
        // A range running past the last port is refused: starting at 65535, a second controller
        // would need 65536.
        const net::Socket listener = firstPort + number > 65535 ? net::kNoSocket : listen_on(options, port, shown);
        if (listener == net::kNoSocket) {
            std::fprintf(stderr, "olmix-sim: cannot listen on %s port %s: %s\n", options.bind.c_str(), port.c_str(),
                         net::error_text().c_str());
            return 1;
        }
        servers.emplace_back(options, number);
        // Runs inside the model call, with that controller's lock held, so it must not call back
        // into the model.
        servers.back().controller.onRecord = [number](const olmixsim::Record& r) {
            std::lock_guard lock(outputMutex);
            if (number == 0) {
                std::printf("record %s\n", olmixsim::describe(r).c_str());
            } else {
                std::printf("record controller=%u %s\n", number, olmixsim::describe(r).c_str());
            }
            // Output to a pipe or file is block buffered, and a reader there would otherwise see
            // records late.
            std::fflush(stdout);
        };
        listeners.push_back(listener);
        std::printf("listening on %s\n", shown.c_str());
    }
    std::fflush(stdout);
    // Threads start only now, when both containers have stopped growing. Controller 0 is served on
    // the main thread, whose loop does not return.
    for (size_t k = 1; k < listeners.size(); ++k) std::thread(accept_loop, std::ref(servers[k]), listeners[k]).detach();
    accept_loop(servers[0], listeners[0]);
}
