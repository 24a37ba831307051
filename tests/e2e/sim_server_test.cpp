// SPDX-License-Identifier: MIT
// olmix-sim as a server: several distinct controllers in one process, and
// clients that try to bring it down or to lock others out: too many, half
// frames, slow, silent, not reading, a burst of connects, few descriptors,
// no threads; and the threads it starts for the cores it may run on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#endif

#include "e2e_support.h"
#include "olmixsim/sim.h"

namespace {

namespace net = olmixnet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A read of the mirror word, laid out as the library sends it.
const Bytes kMirrorRead = mirror_request();

std::string cn_name(LinkHandle link) {
    uint8_t name[9] = {};
    const StatusWord status = OLMIX_CN_Name(link, name, 0);
    if (status != 0) return "status " + std::to_string(status);
    // A length byte, then the name.
    return std::string(reinterpret_cast<const char*>(name + 1), name[0] <= 8 ? name[0] : 8);
}

// A client that speaks frames by hand, or not at all.
class RawClient {
public:
    explicit RawClient(int port, bool nonblocking = false, int receiveBuffer = 0) {
        if (!net::start()) return;
        fd_ = net::open_stream(AF_INET, 0, nonblocking);
        if (fd_ == net::kNoSocket) return;
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                         sizeof receiveBuffer);
        }
        sockaddr_in a = loopback_address(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !net::connect_in_progress()) {
            net::close(fd_);
            fd_ = net::kNoSocket;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool open() const { return fd_ != net::kNoSocket; }
    net::Socket socket() const { return fd_; }
    void close() {
        if (fd_ != net::kNoSocket) net::close(fd_);
        fd_ = net::kNoSocket;
    }
    bool send(const Bytes& b) const {
        return open() && net::send(fd_, b.data(), b.size()) == static_cast<long>(b.size());
    }

    // Reads what comes until the server ends the connection (true) or
    // `deadline` passes (false).
    bool closed_by(Clock::time_point deadline) const { return closed_by_peer(fd_, deadline); }

    // The next whole frame that comes by `deadline`, or nothing. The
    // connection's greeting, the reply numbered 0, is passed over.
    Bytes next_frame(Clock::time_point deadline) {
        for (;;) {
            uint8_t buf[256];
            while (in_.size() < 10 || in_.size() < 10u + (in_[8] | (in_[9] << 8))) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0 || net::wait(fd_, false, static_cast<int>(left)) <= 0) return {};
                const long n = net::receive(fd_, buf, sizeof buf);
                if (n <= 0) return {};
                in_.insert(in_.end(), buf, buf + n);
            }
            const auto end = in_.begin() + 10 + (in_[8] | (in_[9] << 8));
            Bytes f(in_.begin(), end);
            in_.erase(in_.begin(), end);
            const bool greeting = f[2] == 2 && f[4] == 0 && f[5] == 0 && f[6] == 0 && f[7] == 0;
            if (!greeting) return f;
        }
    }

    // Sends a mirror read numbered `sequence` and reads its reply by
    // `deadline`: whether it came whole, with the same number.
    bool round_trip(uint32_t sequence, Clock::time_point deadline) {
        if (!send(frame_bytes(1, sequence, kMirrorRead))) return false;
        const Bytes in = next_frame(deadline);
        if (in.empty()) return false;
        const uint32_t echoed =
            static_cast<uint32_t>(in[4] | (in[5] << 8) | (in[6] << 16)) | (static_cast<uint32_t>(in[7]) << 24);
        return in[0] == 'O' && in[1] == 'X' && in[2] == 2 && echoed == sequence;
    }

private:
    net::Socket fd_ = net::kNoSocket;
    Bytes in_;  // received, not yet read as a frame
};

// A link to `address` whose calls are answered.
class Caller {
public:
    explicit Caller(const std::string& address) { opened_ = OlmixLinkOpen(address.c_str(), &link_); }
    ~Caller() {
        if (link_ != 0) OlmixLinkClose(link_);
    }
    uint16_t opened() const { return opened_; }
    // A call's status (0: answered).
    StatusWord call() const {
        uint8_t mirror = 0;
        return OLMIX_Mirror(link_, 0, &mirror, 0);
    }

private:
    LinkHandle link_ = 0;
    uint16_t opened_ = 0xFFFF;
};

TEST(SimServer, ServesDistinctControllersOnConsecutivePortsInNumberOrder) {
    SimServer server({"--controllers", "3"});
    ASSERT_EQ(server.controllers(), 3u);
    for (size_t n = 0; n < 3; ++n) {
        LinkHandle link = 0;
        ASSERT_EQ(OlmixLinkOpen(server.address(n).c_str(), &link), 0) << server.address(n);
        EXPECT_EQ(cn_name(link), olmixsim::controller_name(static_cast<unsigned>(n)));
        TaggedValue spindle[4] = {};
        EXPECT_EQ(OLMIX_Spindle(link, 0, spindle, 0), 0);
        EXPECT_EQ(spindle[0].value, olmixsim::kSpindleSpeed + n * olmixsim::kSpindleStep);
        OlmixLinkClose(link);
    }
}

// A port that is free and whose next port is free too, as far as a bind on
// loopback tells; 0 if none was found. Both are released again.
int two_free_ports() {
    const auto bound = [](int port) {
        const net::Socket fd = net::open_stream(AF_INET, 0, false);
        sockaddr_in a = loopback_address(port);
        const bool ok = fd != net::kNoSocket && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd != net::kNoSocket) net::close(fd);
        return ok;
    };
    // Below the ephemeral range: a port that the kernel just gave back would
    // soon go to a client of a test running beside this one.
    if (!net::start()) return 0;
    std::random_device seed;
    const int start = 20000 + static_cast<int>(seed() % 6000) * 2;
    for (int first = start; first < start + 400; first += 2) {
        if (bound(first) && bound(first + 1)) return first;
    }
    return 0;
}

TEST(SimServer, GivenAPortServesTheControllersOnItAndTheNextPorts) {
    const int first = two_free_ports();
    ASSERT_NE(first, 0);
    SimServer server({"--port", std::to_string(first), "--controllers", "2"});
    ASSERT_EQ(server.controllers(), 2u);
    EXPECT_EQ(server.port(0), first);
    EXPECT_EQ(server.port(1), first + 1);
    Caller second("tcp:127.0.0.1:" + std::to_string(first + 1));
    EXPECT_EQ(second.opened(), 0);
    EXPECT_EQ(second.call(), 0);
}

TEST(SimServer, RefusesConnectionsBeyondItsCapAndServesThoseWithin) {
    SimServer server({"--max-connections", "3"});
    std::vector<std::unique_ptr<RawClient>> within;
    for (uint32_t k = 0; k < 3; ++k) {
        within.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(within.back()->round_trip(k + 1, Clock::now() + 2s)) << "client " << k;
    }
    RawClient beyond(server.port());
    EXPECT_TRUE(beyond.closed_by(Clock::now() + 2s)) << "one connection beyond the cap is kept waiting";
    for (auto& c : within) EXPECT_TRUE(c->round_trip(9, Clock::now() + 2s));
    // A place that comes free is taken again.
    within.front()->close();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        RawClient again(server.port());
        served = again.round_trip(1, Clock::now() + 500ms);
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

// A request longer than any the controller takes is read past, not kept
// whole, and answered as malformed; the connection goes on.
TEST(SimServer, AnswersARequestLongerThanAnyAsMalformedAndGoesOn) {
    SimServer server;
    RawClient client(server.port());
    Bytes overlong(5000, 0x11);
    overlong[0] = overlong[1] = 0;
    overlong[2] = static_cast<uint8_t>(overlong.size());
    overlong[3] = static_cast<uint8_t>(overlong.size() >> 8);
    overlong[4] = 0x38;
    ASSERT_TRUE(client.send(frame_bytes(1, 77, overlong)));
    const Bytes reply = client.next_frame(Clock::now() + 2s);
    ASSERT_EQ(reply.size(), 17u);    // a frame header and a 9-byte reply without its capacity
    EXPECT_EQ(reply[4], 77);         // the request's number
    EXPECT_EQ(reply[10 + 2], 0x68);  // reply code of a read
    EXPECT_EQ(reply[10 + 4], olmixsim::kRefusalClass);
    EXPECT_EQ(reply[10 + 6], olmixsim::kMalformed);
    EXPECT_TRUE(client.round_trip(78, Clock::now() + 2s));
}

// A client of the framing's version 1 flags its requests and sends their
// receive arguments; one of the version before sends neither. Both are
// answered alike, on one connection.
TEST(SimServer, GreetsAndTakesReceiveArgumentsAndRequestsWithoutThem) {
    SimServer server;
    RawClient client(server.port());
    Bytes greeting;
    uint8_t buf[16];
    while (greeting.size() < 12 && net::wait(client.socket(), false, 2000) > 0) {
        const long n = net::receive(client.socket(), buf, 12 - greeting.size());
        if (n <= 0) break;
        greeting.insert(greeting.end(), buf, buf + n);
    }
    EXPECT_EQ(greeting, frame_bytes(2, 0, Bytes{1, 0}));
    ASSERT_TRUE(client.send(frame_bytes(1, 5, kMirrorRead, 1)));
    ASSERT_TRUE(client.send(frame_bytes(3, 5, Bytes{124, 0, 0x68, 0, 0, 0})));
    const Bytes reply = client.next_frame(Clock::now() + 2s);
    ASSERT_EQ(reply.size(), 18u);  // a frame header and a mirror reply without its capacity
    EXPECT_EQ(reply[3], 0);        // a reply carries no flags
    EXPECT_EQ(reply[4], 5);
    EXPECT_EQ(reply[10 + 2], 0x68);
    EXPECT_TRUE(client.round_trip(6, Clock::now() + 2s));
}

// Half frames, a client that sends a byte at a time and a silent one are
// dropped, each in its own time; a client that makes calls stays.
// Every connection on a loop of its own (where there are cores enough),
// each waiting in its receive; or all on one loop that polls them.
class SimServerTimeouts : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Threads, SimServerTimeouts, ::testing::Values("default", "1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "1" ? std::string("OneLoop") : std::string("LoopEach");
                         });

TEST_P(SimServerTimeouts, DropsUnfinishedFramesSlowClientsAndSilentConnectionsInTime) {
    std::vector<std::string> options = {"--frame-timeout-ms", "300", "--idle-timeout-ms", "1200"};
    if (std::string(GetParam()) != "default") options.insert(options.end(), {"--threads", GetParam()});
    SimServer server(options);
    const Bytes whole = frame_bytes(1, 1, kMirrorRead);
    const auto start = Clock::now();
    RawClient halfHeader(server.port()), missingLastByte(server.port()), trickle(server.port()), silent(server.port()),
        busy(server.port());
    ASSERT_TRUE(halfHeader.send(Bytes(whole.begin(), whole.begin() + 4)));
    ASSERT_TRUE(missingLastByte.send(Bytes(whole.begin(), whole.end() - 1)));
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        // A byte every 50 ms: each frame would take 1.5 s.
        for (size_t k = 0; !stop; k = (k + 1) % whole.size()) {
            if (!trickle.send(Bytes{whole[k]})) break;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::atomic<int> busyAnswered{0};
    std::thread caller([&] {
        for (uint32_t k = 1; Clock::now() < start + 2500ms; ++k) {
            if (!busy.round_trip(k, Clock::now() + 1s)) break;
            ++busyAnswered;
            std::this_thread::sleep_for(100ms);
        }
    });
    EXPECT_FALSE(silent.closed_by(start + 900ms)) << "a silent connection is dropped before its time";
    EXPECT_TRUE(halfHeader.closed_by(start + 1500ms));
    EXPECT_TRUE(missingLastByte.closed_by(start + 1500ms));
    EXPECT_TRUE(trickle.closed_by(start + 1500ms));
    EXPECT_TRUE(silent.closed_by(start + 2400ms));
    caller.join();
    stop = true;
    trickler.join();
    EXPECT_GE(busyAnswered.load(), 15) << "a connection that makes calls is dropped";
}

// A loop whose next time-out is far off waits with no time limit, and the
// alarm thread wakes it near that time-out: with nothing else going on, a
// half frame on the one loop there is is still dropped in time.
TEST(SimServer, AHalfFrameOnAnOtherwiseQuietLoopIsDroppedInTime) {
    SimServer server({"--threads", "1", "--frame-timeout-ms", "400"});
    RawClient half(server.port());
    const Bytes whole = frame_bytes(1, 1, kMirrorRead);
    const auto start = Clock::now();
    ASSERT_TRUE(half.send(Bytes(whole.begin(), whole.begin() + 12)));
    EXPECT_FALSE(half.closed_by(start + 300ms)) << "dropped before its time-out";
    EXPECT_TRUE(half.closed_by(start + 1500ms)) << "a half frame is kept past its time-out";
}

// A thread left with one connection waits in that connection's receive. A
// connection handed to it then, while that one stays silent, is answered
// too, and so is the silent one when it speaks again.
TEST(SimServer, AThreadWhoseOnlyConnectionIsSilentAnswersOneHandedToIt) {
    SimServer server({"--threads", "2"});
    // The first connection goes to the thread that does not accept, the
    // next two to the one that does, the fourth to the first's thread.
    RawClient silent(server.port());
    ASSERT_TRUE(silent.round_trip(1, Clock::now() + 5s));
    std::vector<std::unique_ptr<RawClient>> later;
    for (uint32_t k = 0; k < 3; ++k) {
        later.push_back(std::make_unique<RawClient>(server.port()));
        const auto start = Clock::now();
        ASSERT_TRUE(later.back()->round_trip(k + 2, start + 2s)) << "connection " << k + 2 << " is not answered";
        EXPECT_LT(Clock::now() - start, 1s) << "connection " << k + 2;
    }
    EXPECT_TRUE(silent.round_trip(9, Clock::now() + 2s));
    for (uint32_t k = 0; k < 3; ++k) EXPECT_TRUE(later[k]->round_trip(10 + k, Clock::now() + 2s));
}

#if !defined(_WIN32)

// POSIX only: under Wine the emulated sockets take over a second for 512
// connects whatever the backlog, so the time would tell nothing.
TEST(SimServer, ABurstOfConnectsIsAcceptedWithoutWaiting) {
    SimServer server;
    constexpr int kClients = 512;
    std::vector<std::unique_ptr<RawClient>> clients;
    const auto start = Clock::now();
    for (int k = 0; k < kClients; ++k) {
        clients.push_back(std::make_unique<RawClient>(server.port(), true));
        ASSERT_TRUE(clients.back()->open()) << "client " << k;
    }
    // Every connect done and every client answered: the slow path is a
    // connect dropped by a full backlog, tried again after a second.
    for (auto& c : clients) {
        while (net::wait(c->socket(), true, 1000) == 0) {
        }
        ASSERT_TRUE(net::connected(c->socket()));
    }
    const Bytes request = frame_bytes(1, 7, kMirrorRead);
    for (auto& c : clients) ASSERT_TRUE(c->send(request));
    for (auto& c : clients) {
        uint8_t head[10];
        long got = 0;
        while (got < 10 && net::wait(c->socket(), false, 3000) > 0) {
            const long n = net::receive(c->socket(), head + got, sizeof head - static_cast<size_t>(got));
            if (n <= 0) break;
            got += n;
        }
        ASSERT_EQ(got, 10);
    }
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(SimServer, HelpGoesToStdoutAndTheVersionIsTheProjects) {
    for (const auto& [option, expected] : {std::pair<std::string, std::string>{"--help", "usage: olmix-sim"},
                                           {"--version", std::string("olmix-sim ") + OLMIX_PROJECT_VERSION + "\n"}}) {
        const std::string command = std::string(OLMIX_SIM_PROGRAM) + " " + option + " 2>/dev/null";
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
        const int status = ::pclose(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << option;
        EXPECT_EQ(text.compare(0, expected.size(), expected), 0) << option << ": " << text;
    }
}

// With --exit-on-stdin-close the server ends, with status 0, once its input
// closes: how a parent that cannot send a signal stops it.
TEST(SimServer, EndsWhenItsInputClosesIfAskedTo) {
    const std::string command =
        std::string("timeout 20 ") + OLMIX_SIM_PROGRAM + " --port 0 --exit-on-stdin-close >/dev/null 2>&1";
    FILE* in = ::popen(command.c_str(), "w");
    ASSERT_NE(in, nullptr);
    std::fputs("what comes before the end is ignored\n", in);
    std::fflush(in);
    std::this_thread::sleep_for(200ms);  // serving by then
    const auto start = std::chrono::steady_clock::now();
    const int status = ::pclose(in);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A client whose receive buffer is full is dropped; the server never waits
// on it, so another is answered all the while.
TEST(SimServer, AClientThatDoesNotReadIsDroppedWhileOthersAreServed) {
    SimServer server({"--frame-timeout-ms", "500"});
    Caller other(server.address());
    ASSERT_EQ(other.opened(), 0);
    RawClient deaf(server.port(), true, 4096);
    const Bytes requests = [] {
        Bytes many;
        for (uint32_t k = 1; k <= 64; ++k) {
            const Bytes f = frame_bytes(1, k, kMirrorRead);
            many.insert(many.end(), f.begin(), f.end());
        }
        return many;
    }();
    // Sends whole frames, one after another, until the server stops taking
    // requests or drops the client.
    const auto start = Clock::now();
    bool dropped = false;
    size_t sentBytes = 0;
    auto lastProgress = Clock::now();
    while (!dropped && Clock::now() < start + 10s) {
        const size_t at = sentBytes % requests.size();
        const long n = ::send(deaf.socket(), requests.data() + at, requests.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sentBytes += static_cast<size_t>(n);
            lastProgress = Clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            dropped = true;  // reset by the server
        }
        pollfd p{deaf.socket(), 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) dropped = true;
        if (Clock::now() - lastProgress > 50ms) {
            EXPECT_EQ(other.call(), 0) << "another client is not served while one does not read";
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(dropped) << "a client that took no reply for 10 s is still connected, " << sentBytes
                         << " bytes of requests sent";
    // Dropped for taking no replies, not for a broken frame: after the frame time-out.
    EXPECT_GE(Clock::now() - start, 500ms);
    EXPECT_EQ(other.call(), 0);
}

// Connections beyond the descriptors that the server may open are closed at
// once instead of waiting unaccepted; the client that was there is served.
TEST(SimServer, UnderALowDescriptorLimitIdleConnectionsLockNoOneOut) {
    SimServer server({}, [] {
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    Caller first(server.address());
    ASSERT_EQ(first.opened(), 0);
    std::vector<std::unique_ptr<RawClient>> idle;
    // Not blocking: a connect may wait for room in the backlog.
    for (int k = 0; k < 100; ++k) idle.push_back(std::make_unique<RawClient>(server.port(), true));
    EXPECT_EQ(first.call(), 0);
    // Each idle connection was either taken in, and answers, or closed. The
    // time is for a loaded machine: none of them waits for it unless the
    // server leaves a connection unaccepted.
    const auto deadline = Clock::now() + 10s;
    for (auto& c : idle) {
        while (net::wait(c->socket(), true, 100) == 0 && Clock::now() < deadline) {
        }
    }
    int taken = 0, closed = 0;
    for (auto& c : idle) {
        if (c->round_trip(1, deadline)) {
            ++taken;
        } else if (c->closed_by(deadline)) {
            ++closed;
        }
    }
    EXPECT_EQ(taken + closed, 100) << taken << " taken, " << closed << " closed, the rest wait";
    EXPECT_GT(closed, 0);
    EXPECT_GT(taken, 0);
    EXPECT_EQ(first.call(), 0);
    idle.clear();
    std::this_thread::sleep_for(200ms);
    Caller later(server.address());
    EXPECT_EQ(later.opened(), 0);
    EXPECT_EQ(later.call(), 0);
    EXPECT_TRUE(server.running());
}

// A new client that finds no room, the connections at the cap or no
// descriptor left, takes the place of the connection silent longest, once
// that has been silent for the floor; until then it is refused.
struct NoRoom {
    const char* name;
    std::vector<std::string> options;
    rlim_t descriptors;  // 0: the system's limit
};
void PrintTo(const NoRoom& c, std::ostream* os) { *os << c.name; }

class SimServerNoRoom : public ::testing::TestWithParam<NoRoom> {};

INSTANTIATE_TEST_SUITE_P(Causes, SimServerNoRoom,
                         ::testing::Values(NoRoom{"AtTheCap", {"--max-connections", "3"}, 0},
                                           NoRoom{"NoDescriptorLeft", {"--threads", "1"}, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SimServerNoRoom, ANewClientTakesThePlaceOfTheConnectionSilentLongest) {
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"--evict-after-ms", "1000"});
    const rlim_t descriptors = GetParam().descriptors;
    SimServer server(options, [descriptors] {
        if (descriptors == 0) return;
        const rlimit few{descriptors, descriptors};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    // Clients are served until one finds no room; all are within the floor.
    std::vector<std::unique_ptr<RawClient>> within;
    bool refused = false;
    while (!refused && within.size() < 40) {
        auto c = std::make_unique<RawClient>(server.port());
        if (c->round_trip(1, Clock::now() + 2s)) {
            within.push_back(std::move(c));
        } else {
            refused = c->closed_by(Clock::now() + 2s);
            ASSERT_TRUE(refused) << "a client without room is neither served nor closed";
        }
    }
    ASSERT_TRUE(refused) << within.size() << " clients, and room for more";
    ASSERT_GE(within.size(), 2u);
    std::this_thread::sleep_for(1200ms);
    // The first speaks again: the second is now silent longest.
    ASSERT_TRUE(within[0]->round_trip(2, Clock::now() + 2s));
    RawClient newcomer(server.port());
    EXPECT_TRUE(newcomer.round_trip(1, Clock::now() + 2s)) << "the new client was not served";
    EXPECT_TRUE(within[1]->closed_by(Clock::now() + 2s)) << "the connection silent longest was kept";
    EXPECT_TRUE(within[0]->round_trip(3, Clock::now() + 2s));
    EXPECT_TRUE(within.back()->round_trip(2, Clock::now() + 2s));
}

int tasks_of(uid_t uid) {
    int tasks = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line;
        bool mine = false;
        int threads = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0) mine = std::stoul(line.substr(4)) == uid;
            if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
        }
        if (mine) tasks += threads;
    }
    ::closedir(proc);
    return tasks;
}

int threads_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// With no --threads, a thread for each core that the server may run on.
TEST(SimServer, StartsAThreadForEachCoreItMayRunOn) {
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 3) GTEST_SKIP() << "too few cores to run the server on part of them";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two);
    }
    SimServer pinned({}, [two] { ::sched_setaffinity(0, sizeof two, &two); });
    // Its threads beside those of a server told to serve with two; a
    // sanitizer's runtime may add threads of its own to both.
    SimServer told({"--threads", "2"});
    for (const SimServer* s : {&pinned, &told}) {
        Caller caller(s->address());
        ASSERT_EQ(caller.call(), 0);  // served once every thread has started
    }
    EXPECT_EQ(threads_of(pinned.pid()), threads_of(told.pid()));
}

// A task quota that lets the server start no thread beyond its first: it
// serves every client with that one. The quota binds no process of root, so
// the server runs as a user of its own, which has no other process.
TEST(SimServer, UnderATaskQuotaThatAllowsNoThreadItServesEveryClient) {
    constexpr uid_t kQuotaUser = 64999;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as a user with no other task";
    ASSERT_EQ(tasks_of(kQuotaUser), 0);
    SimServer server({}, [] {
        const rlimit one{1, 1};
        ::setrlimit(RLIMIT_NPROC, &one);
        ::syscall(SYS_setgroups, 0, nullptr);
        ::syscall(SYS_setgid, kQuotaUser);
        ::syscall(SYS_setuid, kQuotaUser);
    });
    ASSERT_TRUE(server.running());
    EXPECT_EQ(threads_of(server.pid()), 1);
    std::vector<std::unique_ptr<Caller>> callers;
    for (int k = 0; k < 20; ++k) {
        callers.push_back(std::make_unique<Caller>(server.address()));
        ASSERT_EQ(callers.back()->opened(), 0) << "caller " << k;
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& c : callers) EXPECT_EQ(c->call(), 0);
    }
    EXPECT_TRUE(server.running());
}

#endif

}  // namespace
