// SPDX-License-Identifier: MIT
// A link whose server goes away or closes its connection: a call finds the
// connection closed before it sends and connects again first, to a server
// restarted on the same port, without the link being closed and opened
// again; a request that waits on a connection that is lost fails; while
// nobody listens, the attempts come after growing pauses.
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include "latch.h"

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void OLMIX_CALL collect_line(void* lines, const char* line) {
    static_cast<std::vector<std::string>*>(lines)->push_back(line);
}

std::string port_of(const SimServer& s) { return s.address().substr(s.address().rfind(':') + 1); }

TEST(Reconnect, ALinkKeptOpenUsesTheServerRestartedOnTheSamePort) {
    auto server = std::make_unique<SimServer>();
    const std::string port = port_of(*server);
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen(server->address().c_str(), &link), 0);
    const ObjectRef entry{2, 5, 1};
    uint32_t value = 0;
    ASSERT_EQ(OLMIX_WriteE5E6(link, 0, 2, 5, 1234, 0), 0);
    ASSERT_EQ(OLMIX_ReadExxxxx(link, 0, 1, &entry, &value, 0), 0);
    EXPECT_EQ(value, 1234u);

    std::vector<std::string> lines;
    OlmixLinkSetLogHandler(collect_line, &lines);
    server->kill();
    server = std::make_unique<SimServer>(std::vector<std::string>{"--port", port});
    ASSERT_EQ(port_of(*server), port);
    // A fresh controller: the written value is gone, the read works.
    value = 77;
    EXPECT_EQ(OLMIX_ReadExxxxx(link, 0, 1, &entry, &value, 0), 0);
    EXPECT_EQ(value, 0u);
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    EXPECT_EQ(mirror, 0x02);
    OlmixLinkSetLogHandler(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("lost its connection to 127.0.0.1:" + port + " (connection closed)"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("connected again to 127.0.0.1:" + port), std::string::npos) << lines[1];
    OlmixLinkClose(link);
}

// A host that polls less often than the server's idle time-out: every call
// finds the connection that the server closed meanwhile, and connects again
// before it sends.
TEST(Reconnect, AConnectionClosedByTheServerWhileIdleIsConnectedAgainBeforeTheCall) {
    SimServer server({"--idle-timeout-ms", "200"});
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen(server.address().c_str(), &link), 0);
    std::vector<std::string> lines;
    OlmixLinkSetLogHandler(collect_line, &lines);
    uint8_t mirror = 0;
    for (int sample = 0; sample < 3; ++sample) {
        if (sample > 0) std::this_thread::sleep_for(600ms);
        EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0) << "sample " << sample;
    }
    OlmixLinkSetLogHandler(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 4u) << "the server did not close the idle connection twice";
    for (size_t k = 0; k < lines.size(); ++k) {
        EXPECT_NE(lines[k].find(k % 2 == 0 ? "lost its connection" : "connected again"), std::string::npos) << lines[k];
    }
    OlmixLinkClose(link);
}

TEST(Reconnect, WhileNobodyListensTheAttemptsComeAfterGrowingPauses) {
    auto server = std::make_unique<SimServer>();
    const std::string port = port_of(*server);
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen(server->address().c_str(), &link), 0);
    uint8_t mirror = 0;
    ASSERT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    server->kill();
    // Each attempt's call: when it began and when it returned. The first
    // call finds the connection closed and tries at once.
    std::vector<Clock::time_point> attempts{Clock::now()};
    ASSERT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), OLMIX_LINK_CONNECT_FAILED);
    std::vector<Clock::time_point> attemptsDone{Clock::now()};

    // A host that polls every 5 ms for 1.6 s.
    const auto end = attempts.front() + 1600ms;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        const uint16_t status = OLMIX_Mirror(link, 0, &mirror, 0);
        ASSERT_TRUE(status == OLMIX_LINK_CONNECT_FAILED || status == OLMIX_LINK_CLOSED) << status;
        const auto done = Clock::now();
        if (status == OLMIX_LINK_CONNECT_FAILED) {
            attempts.push_back(start);
            attemptsDone.push_back(done);
        }
        EXPECT_LT(done - start, 100ms);  // nobody waits out a pause
        std::this_thread::sleep_for(5ms);
    }
    // At once, then after 100, 200, 400 and 800 ms.
    ASSERT_GE(attempts.size(), 4u);
    EXPECT_LE(attempts.size(), 5u);
    for (size_t i = 1; i < attempts.size(); ++i) {
        // The pause runs from the failure of one attempt, inside its call, to
        // the link's look at the clock inside the next call: between the
        // first call's start and the second call's return.
        EXPECT_GE(attemptsDone[i] - attempts[i - 1], 100ms * (1 << (i - 1))) << i;
        EXPECT_LT(attempts[i] - attempts[i - 1], 100ms * (1 << (i - 1)) + 150ms) << i;
    }

    // Back on the same port: a call after the current pause connects.
    server = std::make_unique<SimServer>(std::vector<std::string>{"--port", port});
    ASSERT_EQ(port_of(*server), port);
    uint16_t status = OLMIX_LINK_CLOSED;
    const auto deadline = Clock::now() + 8s;
    while (status != 0 && Clock::now() < deadline) {
        status = OLMIX_Mirror(link, 0, &mirror, 0);
        if (status != 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(mirror, 0x02);
    OlmixLinkClose(link);
}

// A request of another thread that waits on the lost connection fails too,
// also when it is collected after the link has connected again.
TEST(Reconnect, RequestsWaitingOnALostConnectionFail) {
    // The server holds its replies long enough for the requests to wait.
    auto server = std::make_unique<SimServer>(std::vector<std::string>{"--delay-ms", "10000"});
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen(server->address().c_str(), &link), 0);
    const std::string port = port_of(*server);
    Latch sent(1), connectedAgain(1);
    std::thread other([&] {
        uint8_t name[9] = {};
        EXPECT_EQ(OLMIX_CN_Name(link, name, 1), 0);  // sent, never answered
        sent.count_down();
        connectedAgain.wait();
        EXPECT_EQ(OLMIX_CN_Name(link, name, 2), OLMIX_LINK_CLOSED);
    });
    sent.wait();
    server->kill();
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), OLMIX_LINK_CLOSED);
    server = std::make_unique<SimServer>(std::vector<std::string>{"--port", port});
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    connectedAgain.count_down();
    other.join();
    OlmixLinkClose(link);
}

}  // namespace
