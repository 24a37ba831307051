// SPDX-License-Identifier: MIT
// olmix-bridge as a process on loopback, serving the project's link library
// in the controller's place (open = "sim:N"): every operation through it
// gives what the same call gives in process; writes, client networks and
// bind addresses are refused as the safe defaults say; many clients share a
// controller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "e2e_support.h"
#include "every_operation.h"
#include "olmixsim/sim.h"

namespace {

using every_operation::Arguments;
using every_operation::kLargestRecords;
using every_operation::kRows;
using every_operation::Row;
using namespace std::chrono_literals;

// A bridge serving controller `number` of the project's link library.
std::vector<std::string> serving(unsigned number, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--library", OLMIX_LINK_LIBRARY, "--open", "sim:" + std::to_string(number), "--port",
                                  "0"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

struct alignas(OLMIX_SESSION_ALIGNMENT) SessionMemory {
    uint8_t bytes[16384];
};

// One side of the comparison: a link and a session on it.
struct Side {
    explicit Side(const std::string& address) {
        EXPECT_EQ(OlmixLinkOpen(address.c_str(), &link), 0) << address;
        session = OLMIX_SessionInit(memory.bytes, OLMIX_SessionSize(), link);
    }
    ~Side() { OlmixLinkClose(link); }
    struct Result {
        StatusWord status;
        std::vector<uint8_t> records;
    };
    Result call(const Row& row, bool classic, const Arguments& a) {
        Result r{0, std::vector<uint8_t>(kLargestRecords, 0xA5)};
        r.status = classic ? row.call(link, a, r.records.data()) : row.sessionCall(session, a, r.records.data());
        return r;
    }
    LinkHandle link = 0;
    SessionMemory memory;
    OlmixSession* session = nullptr;
};

Arguments arguments_for(const Row& row, const ObjectRef* list) {
    Arguments a;
    a.objectCode = 17;
    a.index = 1;
    a.count = 3;
    a.value1 = 3;
    a.value2 = 7;
    a.value3 = 0x1234;
    a.list = list;
    a.text = std::strcmp(row.name, "OLMIX_CNC_Rename") == 0 ? "MILL2" : "G1 X10";
    return a;
}

TEST(BridgeChain, EveryOperationGivesWhatTheSameCallGivesInProcess) {
    SimServer bridge(OLMIX_BRIDGE_PROGRAM, serving(5, {"--allow-writes"}));
    ASSERT_TRUE(bridge.running());
    Side chained(bridge.address()), direct("sim:5");
    const ObjectRef list[] = {{3, 7, 1}, {9, 2, 2}, {1, 1, 1}};
    for (const bool classic : {true, false}) {
        for (const Row& row : kRows) {
            Arguments a = arguments_for(row, list);
            // Whole exchanges, then split ones: a send, later its receive.
            const std::vector<uint32_t> modes = row.hasMode ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{0};
            for (const uint32_t mode : modes) {
                a.mode = mode;
                const Side::Result c = chained.call(row, classic, a);
                const Side::Result d = direct.call(row, classic, a);
                const std::string what =
                    std::string(row.name) + (classic ? " classic" : " session") + " mode " + std::to_string(mode);
                EXPECT_EQ(c.status, d.status) << what;
                EXPECT_EQ(c.records, d.records) << what;
            }
        }
    }
    // The bridge logged every write it let through.
    EXPECT_NE(bridge.read_stderr().find("write request 0x39"), std::string::npos);
}

TEST(BridgeSafety, EachWritingOperationIsRefusedReadOnlyAndTheControllerStaysAsItWas) {
    SimServer bridge(OLMIX_BRIDGE_PROGRAM, serving(6));
    Side chained(bridge.address());
    const ObjectRef list[] = {{3, 7, 1}};
    size_t writes = 0;
    for (const Row& row : kRows) {
        if (!row.write) continue;
        ++writes;
        Arguments a = arguments_for(row, list);
        EXPECT_EQ(chained.call(row, false, a).status, OLMIX_LINK_WRITE_REFUSED) << row.name;
    }
    EXPECT_EQ(writes, 6u);  // the text commands, the renames, the E-parameter and block writes
    // The rename and the E-parameter write did not reach the controller.
    uint8_t name[OLMIX_CN_NAME_BYTES] = {};
    ASSERT_EQ(OLMIX_Session_CN_Name(chained.session, name, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name) + 1, name[0]), "OLMIX006");
    uint32_t value = 0;
    const ObjectRef e = {3, 7, 1};
    ASSERT_EQ(OLMIX_Session_ReadExxxxx(chained.session, 0, 1, &e, &value, 0), 0);
    EXPECT_EQ(value, olmixsim::initial_e_parameter(6, 3, 7));
    const std::string log = bridge.read_stderr();
    size_t audited = 0;
    for (size_t at = 0; (at = log.find("refused request 0x39", at)) != std::string::npos; ++at) ++audited;
    EXPECT_EQ(audited, writes);
}

// A client of the framing's version 1 gets the refusal of a write in a
// failure frame; one of the version before, which has no such frame, the
// end of its connection.
TEST(BridgeFrames, ARefusalIsAFailureFrameOrForAClientOfTheVersionBeforeTheConnectionsEnd) {
    SimServer bridge(OLMIX_BRIDGE_PROGRAM, serving(1));
    Bytes write = mirror_request();
    write[4] = 0x39;
    for (const bool flagged : {true, false}) {
        namespace net = olmixnet;
        const net::Socket fd = net::open_stream(AF_INET, 0, false);
        sockaddr_in a = loopback_address(bridge.port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        uint8_t greeting[12];
        ASSERT_EQ(net::receive(fd, greeting, sizeof greeting), 12);
        EXPECT_EQ(Bytes(greeting, greeting + 12), frame_bytes(2, 0, Bytes{1, 0}));
        const Bytes f = frame_bytes(1, 9, write, flagged ? 1 : 0);
        ASSERT_EQ(net::send(fd, f.data(), f.size()), static_cast<long>(f.size()));
        if (flagged) {
            uint8_t failure[12];
            ASSERT_EQ(net::receive(fd, failure, sizeof failure), 12);
            EXPECT_EQ(Bytes(failure, failure + 12), frame_bytes(4, 9, Bytes{0x0E, 0xFE}));
        } else {
            EXPECT_TRUE(closed_by_peer(fd, std::chrono::steady_clock::now() + 2s));
        }
        net::close(fd);
    }
}

// The frame server's bounds hold for the bridge as for olmix-sim: a half
// frame and a silent connection are dropped, each in its time, while a
// client that makes calls is served on.
TEST(BridgeBounds, DropsHalfFramesAndSilentConnectionsInTimeAndServesTheOthers) {
    SimServer bridge(OLMIX_BRIDGE_PROGRAM, serving(1, {"--frame-timeout-ms", "300", "--idle-timeout-ms", "900"}));
    namespace net = olmixnet;
    const auto connect = [&] {
        const net::Socket fd = net::open_stream(AF_INET, 0, false);
        sockaddr_in a = loopback_address(bridge.port());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    const net::Socket half = connect(), silent = connect();
    const Bytes f = frame_bytes(1, 1, mirror_request());
    ASSERT_EQ(net::send(half, f.data(), 15), 15);
    Side caller(bridge.address());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_by_peer(half, start + 1500ms));
    const auto halfGone = std::chrono::steady_clock::now() - start;
    EXPECT_GE(halfGone, 250ms);
    EXPECT_TRUE(closed_by_peer(silent, start + 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    uint8_t mirror = 0;
    // The caller's link spoke last at its open; it connects again if the
    // bridge closed it meanwhile.
    EXPECT_EQ(OLMIX_Session_Mirror(caller.session, 0, &mirror, 0), 0);
    net::close(half);
    net::close(silent);
}

TEST(BridgeSafety, AClientOutsideTheAllowListIsRefusedCountedAndLogged) {
    struct Case {
        std::vector<std::string> allow;
        bool admitted;
    };
    const Case cases[] = {
        {{}, true},  // loopback by default
        {{"--allow", "10.0.0.0/8"}, false},
        {{"--allow", "10.0.0.0/8", "--allow", "127.0.0.1/32"}, true},
        {{"--allow", "::1"}, false},
    };
    for (const Case& c : cases) {
        SimServer bridge(OLMIX_BRIDGE_PROGRAM, serving(1, c.allow));
        Side chained(bridge.address());
        uint8_t mirror = 0;
        const StatusWord status = OLMIX_Session_Mirror(chained.session, 0, &mirror, 0);
        EXPECT_EQ(status, c.admitted ? 0 : OLMIX_LINK_CLOSED) << c.allow.size();
        const bool logged =
            bridge.read_stderr().find("connection refused: not in the controller's allow-list") != std::string::npos;
        EXPECT_EQ(logged, !c.admitted) << c.allow.size();
    }
}

// The refusal comes before any socket is bound: 192.0.2.1 (an address for
// documentation) is never bound to or sent to.
TEST(BridgeSafety, ANonLoopbackBindIsRefusedWithoutInsecurePlaintext) {
    std::string command = OLMIX_BRIDGE_PROGRAM;
    for (const std::string& a : serving(1, {"--bind", "192.0.2.1"})) command += " '" + a + "'";
    const std::string log = ::testing::TempDir() + "bridge_bind_refused.txt";
    const int status = std::system((command + " > /dev/null 2> '" + log + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("192.0.2.1 is not loopback"), std::string::npos) << text;
    std::remove(log.c_str());
}

TEST(BridgeProcess, ServesEachControllerOfItsFileOnItsOwnPortWithItsOwnPolicy) {
    const std::string path = ::testing::TempDir() + "bridge_two_controllers.toml";
    {
        std::ofstream file(path);
        file << "library = \"" << OLMIX_LINK_LIBRARY << "\"\n"
             << "[[controller]]\nname = \"mill1\"\nport = 0\nopen = \"sim:1\"\nwrites = true\n"
             << "[[controller]]\nname = \"lathe2\"\nport = 0\nopen = \"sim:2\"\n";
    }
    SimServer bridge(OLMIX_BRIDGE_PROGRAM, {"--config", path});
    std::remove(path.c_str());
    ASSERT_EQ(bridge.controllers(), 2u);
    const char* names[] = {"OLMIX001", "OLMIX002"};
    const StatusWord renames[] = {0, OLMIX_LINK_WRITE_REFUSED};
    for (size_t k = 0; k < 2; ++k) {
        Side side(bridge.address(k));
        uint8_t name[OLMIX_CN_NAME_BYTES] = {};
        ASSERT_EQ(OLMIX_Session_CN_Name(side.session, name, 0), 0) << k;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name) + 1, name[0]), names[k]);
        EXPECT_EQ(OLMIX_Session_CNC_Rename(side.session, "NEW", 0), renames[k]) << k;
    }
    EXPECT_NE(bridge.read_stderr().find("controller=mill1 write"), std::string::npos);
    EXPECT_NE(bridge.read_stderr().find("controller=lathe2 refused"), std::string::npos);
}

// A controller that never answers costs its own clients their time-out and
// no one else anything: the other controller of the same bridge is served
// on meanwhile, at its usual pace.
TEST(BridgeProcess, AControllerThatDoesNotAnswerHoldsUpNoOtherController) {
    const std::string path = ::testing::TempDir() + "bridge_silent_controller.toml";
    {
        std::ofstream file(path);
        file << "library = \"" << OLMIX_SCRIPTED_LINK << "\"\n"
             << "[[controller]]\nname = \"silent\"\nport = 0\nhandle = 1\ntimeout_ms = 600\n"
             << "[[controller]]\nname = \"mill\"\nport = 0\nhandle = 2\n";
    }
    ::setenv("OLMIX_SCRIPTED_LINK_SILENT", "1", 1);  // inherited by the bridge
    SimServer bridge(OLMIX_BRIDGE_PROGRAM, {"--config", path});
    ::unsetenv("OLMIX_SCRIPTED_LINK_SILENT");
    std::remove(path.c_str());
    ASSERT_EQ(bridge.controllers(), 2u);
    Side silent(bridge.address(0)), mill(bridge.address(1));
    std::atomic<StatusWord> silentStatus{0};
    std::chrono::steady_clock::duration silentTook{};
    const auto start = std::chrono::steady_clock::now();
    std::thread waiting([&] {
        uint8_t mirror = 0;
        silentStatus = OLMIX_Session_Mirror(silent.session, 0, &mirror, 0);
        silentTook = std::chrono::steady_clock::now() - start;
    });
    int served = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    while (std::chrono::steady_clock::now() - start < 500ms) {
        uint8_t mirror = 0;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(OLMIX_Session_Mirror(mill.session, 0, &mirror, 0), 0);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        ++served;
    }
    waiting.join();
    EXPECT_EQ(silentStatus.load(), OLMIX_LINK_TIMEOUT);
    // In its time-out, not after the drain that follows it.
    EXPECT_GE(silentTook, 600ms);
    EXPECT_LT(silentTook, 1100ms);
    EXPECT_GT(served, 10);
    EXPECT_LT(slowest, 200ms);
}

TEST(BridgeProcess, SigtermEndsItWithStatusZero) {
    SimServer bridge(OLMIX_BRIDGE_PROGRAM, serving(2));
    Side chained(bridge.address());
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Session_Mirror(chained.session, 0, &mirror, 0), 0);
    EXPECT_EQ(bridge.stop(), 0);
}

// 64 clients, each on a link and session of its own, read E parameters of
// their own on one controller: every value is the one its request asked
// for.
TEST(BridgeSharing, SixtyFourClientsOnOneControllerGetOnlyTheirOwnReplies) {
    SimServer bridge(OLMIX_BRIDGE_PROGRAM, serving(4));
    std::atomic<int> crossed{0}, failed{0}, checked{0};
    std::vector<std::thread> clients;
    for (uint16_t k = 0; k < 64; ++k) {
        clients.emplace_back([&, k] {
            Side side(bridge.address());
            for (uint16_t i = 0; i < 40; ++i) {
                const ObjectRef e[2] = {{static_cast<uint16_t>(8 + k % 8), static_cast<uint16_t>(k * 100 + i), 1},
                                        {static_cast<uint16_t>(8 + i % 8), k, 1}};
                uint32_t values[2] = {};
                if (OLMIX_Session_ReadExxxxx(side.session, 0, 2, e, values, 0) != 0) {
                    ++failed;
                    continue;
                }
                for (int j = 0; j < 2; ++j) {
                    if (values[j] != olmixsim::initial_e_parameter(4, e[j].ref1, e[j].ref2)) ++crossed;
                    ++checked;
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(crossed.load(), 0);
    EXPECT_EQ(checked.load(), 64 * 40 * 2);
}

}  // namespace
