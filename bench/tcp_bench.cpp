// SPDX-License-Identifier: MIT
// The round trip of a call over TCP loopback, through libolmix and the link
// library to olmix-sim, beside a minimal TCP ping-pong that sends requests
// and replies of the same sizes: a blocking client that sends the request
// frame and reads the reply frame, a server thread per connection that reads
// the one and sends the other. At 1, 8 and 64 clients at once, each on its
// own connection and thread. Blocks of calls of the two alternate; each pair
// of adjacent blocks gives one ratio, the median of those is the result.
// Each library client calls through a session of its own, as a host that
// calls from several threads at once must (classic exports share their
// message buffers across the process).
// A third side, the ping-pong client sending the library's request frames
// to olmix-sim, parts the server's cost from the client library's.
//
// usage: olmix_tcp_bench [--block-ms N] [--rounds N] [--clients N] [--call K] [--sim-port P] [--one-server]
// (--sim-port: an olmix-sim started by hand, e.g. to profile it)
// The ping-pong server and olmix-sim are started afresh for each call, so
// that one call's figures do not depend on the call measured before it. On
// the machine this was written on, 8-client rounds that follow a 64-client
// round of the same process against the same olmix-sim come out 0.1 to 0.2
// higher, fading over about ten seconds; with one pair of servers for the
// whole run (--one-server) that is the second call's. Neither a new
// olmix-sim for the same process nor a new process against the same
// olmix-sim shows it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "olmix/olmix.h"
#include "olmix/olmixlink.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The frames of the two calls measured: a 10-byte frame header, then the
// request message, or the reply message from its offset 2 on.
struct Call {
    const char* name;
    size_t requestFrame;
    size_t replyFrame;
    std::function<uint16_t(OlmixSession*)> make;
    std::vector<uint8_t> (*frame)();  // the request frame that the library sends
};

void put16(std::vector<uint8_t>& f, unsigned v) {
    f.push_back(static_cast<uint8_t>(v));
    f.push_back(static_cast<uint8_t>(v >> 8));
}

// Frame header, then the request header up to `count`.
std::vector<uint8_t> request_start(unsigned length, unsigned object, unsigned qualifier, unsigned count) {
    std::vector<uint8_t> f = {'O', 'X', 1, 0, 1, 0, 0, 0};
    put16(f, length);
    put16(f, 0);
    put16(f, length);
    f.insert(f.end(), {0x38, 6, 1, 1, 22});
    put16(f, 1);
    put16(f, object);
    put16(f, 0);  // index
    f.push_back(static_cast<uint8_t>(qualifier));
    put16(f, count);
    return f;
}

std::vector<uint8_t> spindle_frame() {
    std::vector<uint8_t> f = request_start(20, 10, 0xFF, 1);
    put16(f, 0);
    return f;
}

TaggedValue spindle[64][4];
ObjectRef eList[126];
uint32_t eValues[64][28];

std::vector<uint8_t> list_frame() {
    std::vector<uint8_t> f = request_start(776, 15, 1, 126);
    for (const ObjectRef& e : eList) {
        put16(f, e.ref1);
        put16(f, e.ref2);
        put16(f, e.itemCount);
    }
    put16(f, 0);
    return f;
}

// Each client thread has its own records, as each host thread would.
thread_local int clientSlot = 0;

const Call kCalls[] = {
    // A fixed read of 20 bytes; the reply holds 4 tagged values: 9 + 20 bytes.
    {"OLMIX_Spindle", 10 + 20, 10 + 29 - 2,
     [](OlmixSession* s) { return OLMIX_Session_Spindle(s, 0, spindle[clientSlot], 0); }, spindle_frame},
    // A list of 126 entries (776 bytes) that names 28 E parameters: 9 + 112 bytes.
    {"OLMIX_ReadExxxxx, 126 entries", 10 + 776, 10 + 121 - 2,
     [](OlmixSession* s) { return OLMIX_Session_ReadExxxxx(s, 0, 126, eList, eValues[clientSlot], 0); }, list_frame},
};

int listen_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("ping-pong listener");
        std::exit(1);
    }
    port = ntohs(a.sin_port);
    return fd;
}

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void no_delay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The ping-pong server, in a process of its own as olmix-sim is: one
// listener for each call's sizes, a thread per connection.
pid_t start_ping_pong(std::vector<int>& ports) {
    std::vector<int> listeners;
    for (size_t k = 0; k < std::size(kCalls); ++k) {
        int port = 0;
        listeners.push_back(listen_loopback(port));
        ports.push_back(port);
    }
    const pid_t pid = ::fork();
    if (pid != 0) {
        for (int fd : listeners) ::close(fd);
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // also when the benchmark fails
    for (size_t k = 0; k < listeners.size(); ++k) {
        std::thread([fd = listeners[k], call = kCalls[k]] {
            for (;;) {
                const int s = ::accept(fd, nullptr, nullptr);
                if (s < 0) continue;
                no_delay(s);
                std::thread([s, call] {
                    std::vector<uint8_t> in(call.requestFrame), out(call.replyFrame, 0x5A);
                    while (read_all(s, in.data(), in.size()) && write_all(s, out.data(), out.size())) {
                    }
                    ::close(s);
                }).detach();
            }
        }).detach();
    }
    for (;;) ::pause();
}

// One side of the comparison: `clients` connections, one thread each, that
// make calls for a block of time; the result is the mean round trip in µs.
class Side {
public:
    virtual ~Side() = default;
    virtual bool call(size_t client) = 0;

    double block(size_t clients, std::chrono::milliseconds length) {
        std::atomic<bool> go{false}, stop{false};
        std::atomic<uint64_t> calls{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (size_t k = 0; k < clients; ++k) {
            threads.emplace_back([&, k] {
                clientSlot = static_cast<int>(k);
                while (!go) std::this_thread::yield();
                uint64_t mine = 0;
                while (!stop) {
                    if (!call(k)) {
                        failed = true;
                        break;
                    }
                    ++mine;
                }
                calls += mine;
            });
        }
        const auto start = Clock::now();
        go = true;
        std::this_thread::sleep_for(length);
        stop = true;
        for (auto& t : threads) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (failed || calls == 0) {
            std::fprintf(stderr, "a call failed\n");
            std::exit(1);
        }
        return 1e6 * seconds * static_cast<double>(clients) / static_cast<double>(calls.load());
    }
};

class Library final : public Side {
public:
    Library(int port, size_t clients, const Call& c) : call_(c) {
        const std::string address = "tcp:127.0.0.1:" + std::to_string(port);
        const size_t words = (OLMIX_SessionSize() + sizeof(uint64_t) - 1) / sizeof(uint64_t);
        for (size_t k = 0; k < clients; ++k) {
            LinkHandle link = 0;
            if (const uint16_t s = OlmixLinkOpen(address.c_str(), &link)) {
                std::fprintf(stderr, "cannot open %s: %u\n", address.c_str(), s);
                std::exit(1);
            }
            links_.push_back(link);
            // Each client's session in memory of its own, 8-byte aligned.
            memory_.push_back(std::make_unique<uint64_t[]>(words));
            sessions_.push_back(OLMIX_SessionInit(memory_.back().get(), OLMIX_SessionSize(), link));
        }
    }
    ~Library() override {
        for (LinkHandle l : links_) OlmixLinkClose(l);
    }
    bool call(size_t client) override { return call_.make(sessions_[client]) == 0; }

private:
    const Call& call_;
    std::vector<LinkHandle> links_;
    std::vector<std::unique_ptr<uint64_t[]>> memory_;
    std::vector<OlmixSession*> sessions_;
};

class PingPong final : public Side {
public:
    PingPong(int port, size_t clients, const Call& c, std::vector<uint8_t> request)
        : request_(std::move(request)), reply_(c.replyFrame) {
        for (size_t k = 0; k < clients; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                std::perror("ping-pong connect");
                std::exit(1);
            }
            no_delay(fd);
            fds_.push_back(fd);
        }
    }
    ~PingPong() override {
        for (int fd : fds_) ::close(fd);
    }
    bool call(size_t client) override {
        thread_local std::vector<uint8_t> in;
        in.resize(reply_.size());
        return write_all(fds_[client], request_.data(), request_.size()) &&
               read_all(fds_[client], in.data(), in.size());
    }

private:
    std::vector<uint8_t> request_, reply_;
    std::vector<int> fds_;
};

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    long blockMs = 200, rounds = 15, onlyClients = 0, givenPort = 0, onlyCall = -1;
    bool oneServer = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--one-server") {
            oneServer = true;
            continue;
        }
        if (i + 1 == argc) break;
        const long value = std::atol(argv[++i]);
        if (arg == "--block-ms") blockMs = std::max(10L, value);
        if (arg == "--rounds") rounds = std::max(1L, value);
        if (arg == "--clients") onlyClients = std::clamp(value, 0L, 64L);
        if (arg == "--call") onlyCall = value;
        if (arg == "--sim-port") givenPort = std::clamp(value, 0L, 65535L);
    }
    for (uint16_t k = 0; k < 126; ++k) {
        eList[k] = {static_cast<uint16_t>(k % 8), static_cast<uint16_t>(k), static_cast<uint16_t>(k < 28 ? 1 : 0)};
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Both servers are started afresh for each call unless --one-server.
    std::vector<int> pingPorts;
    pid_t pingPong = -1, sim = -1;
    int simPort = 0;
    const auto start_servers = [&] {
        pingPorts.clear();
        pingPong = start_ping_pong(pingPorts);
        simPort = static_cast<int>(givenPort);
        if (simPort == 0) sim = start_server({OLMIX_SIM_PROGRAM, "--port", "0"}, simPort);
    };
    const auto stop_servers = [&] {
        if (sim > 0) {
            ::kill(sim, SIGTERM);
            ::waitpid(sim, nullptr, 0);
        }
        ::kill(pingPong, SIGKILL);
        ::waitpid(pingPong, nullptr, 0);
        sim = pingPong = -1;
    };
    if (oneServer) start_servers();

    std::printf("%-30s %7s %14s %13s %7s   %s\n", "call over TCP loopback", "clients", "olmix µs/call", "ping-pong µs",
                "ratio", "(ping-pong client to olmix-sim: µs, ratio)");
    const auto length = std::chrono::milliseconds(blockMs);
    for (size_t c = 0; c < std::size(kCalls); ++c) {
        if (onlyCall >= 0 && c != static_cast<size_t>(onlyCall)) continue;
        if (!oneServer) start_servers();
        for (size_t clients : {1, 8, 64}) {
            if (onlyClients != 0 && clients != static_cast<size_t>(onlyClients)) continue;
            Library library(simPort, clients, kCalls[c]);
            PingPong ping(pingPorts[c], clients, kCalls[c], std::vector<uint8_t>(kCalls[c].requestFrame, 0x33));
            PingPong server(simPort, clients, kCalls[c], kCalls[c].frame());
            Side* sides[3] = {&library, &ping, &server};
            for (Side* side : sides) side->block(clients, length / 4);  // warm up
            std::vector<double> took[3], ratios, serverRatios;
            for (long r = 0; r < rounds; ++r) {
                double t[3];
                // Each side in turn runs first, so that none always follows another.
                for (int k = 0; k < 3; ++k) {
                    const int side = static_cast<int>((r + k) % 3);
                    t[side] = sides[side]->block(clients, length);
                }
                for (int k = 0; k < 3; ++k) took[k].push_back(t[k]);
                ratios.push_back(t[0] / t[1]);
                serverRatios.push_back(t[2] / t[1]);
            }
            std::printf("%-30s %7zu %14.2f %13.2f %6.2fx   %8.2f %6.2fx\n", kCalls[c].name, clients, median(took[0]),
                        median(took[1]), median(ratios), median(took[2]), median(serverRatios));
            std::fflush(stdout);
        }
        if (!oneServer) stop_servers();
    }
    if (oneServer) stop_servers();
    return 0;
}
