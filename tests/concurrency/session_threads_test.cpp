// SPDX-License-Identifier: MIT
// Threads, each with sessions on links of its own, run every operation at
// once against simulated controllers: in process, each link to a numbered
// controller of its own (sim:N), and over TCP, each link to another
// controller of one olmix-sim (--controllers N); the positions of numbered
// controllers lie apart by number.
// Every controller is also made distinct: its own name, E parameters,
// written block and point of the program. Each value read is then checked against
// what that thread's own controller must answer: the name, the E parameters
// and the block against what the thread wrote, every other record against
// what the controller answered while no other thread ran. A value that
// reached the wrong caller differs from both.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "latch.h"

#include "e2e/e2e_support.h"
#include "every_operation.h"
#include "olmix/olmix.h"

namespace {

using every_operation::Arguments;
using every_operation::kRows;
using every_operation::Row;

constexpr size_t kThreads = 4;
constexpr size_t kLinksPerThread = 2;
constexpr size_t kRounds = 25;
constexpr uint16_t kEFamily = 3;  // writable E parameters
constexpr uint16_t kERefs = 4;

struct Outcome {
    uint16_t status;
    std::vector<uint8_t> records;
    bool operator==(const Outcome&) const = default;
};

// One controller as one thread sees it: its link, its session and what sets
// it apart from the others.
struct Controller {
    LinkHandle link = 0;
    std::vector<uint64_t> memory;
    OlmixSession* session = nullptr;
    size_t number = 0;
    std::string name;   // at most 8 characters
    std::string block;  // the written block
    uint32_t e_value(uint16_t ref2) const { return static_cast<uint32_t>(0x5E000000u + number * 0x100 + ref2); }
    std::vector<Outcome> alone;  // each row's answer with no other thread running
};

// The arguments of each row: the thread's own name, E parameters and block;
// lists of the E parameters it wrote; counts the controller accepts.
struct CallArguments {
    ObjectRef eList[kERefs];
    ObjectRef duplList[1] = {{1, 0, 8}};
    ObjectRef lList[1] = {{0, 0, 1}};  // L0, the motion: held where the controller's own requests left it
    Arguments of(const Row& row, const Controller& c) {
        for (uint16_t k = 0; k < kERefs; ++k) eList[k] = {kEFamily, k, 1};
        Arguments a;
        a.mode = 0;
        a.index = 0;
        a.count = 2;
        a.objectCode = 17;
        const std::string name = row.name;
        if (name == "ReadOjectList") a.objectCode = 15;
        if (name == "ReadOjectList" || name == "OLMIX_ReadExxxxx") {
            a.count = kERefs;
            a.list = eList;
        } else if (name == "OLMIX_ReadLxxx") {
            a.count = 1;
            a.list = lList;
        } else if (name == "OLMIX_Dupl_Axes") {
            a.count = 1;
            a.list = duplList;
        } else if (name == "OLMIX_WriteE5E6") {
            // Writes again what the thread wrote first: the state stays.
            a.value1 = kEFamily;
            a.value2 = 0;
            a.value3 = c.e_value(0);
        } else if (name == "OLMIX_WriteBloc2") {
            a.value1 = 10;
            a.value2 = 1;
            a.value3 = 2;
            a.text = c.block.c_str();
        } else if (name == "OLMIX_CNC_Rename") {
            a.text = c.name.c_str();
        } else if (name == "OLMIX_DialWithModes") {
            a.text = "HOLD";
        } else if (name == "OLMIX_Comment") {
            a.index = 1;
        } else if (name == "OLMIX_Current_Block" || name == "OLMIX_Current_Line") {
            a.count = 1;
        } else if (name == "OLMIX_ISO_Rename") {
            a.index = 1;
            a.value1 = 2;
            a.value2 = 3;
            a.text = "O1234";
        } else {
            a.text = "G1";
        }
        return a;
    }
};

Outcome call(const Row& row, Controller& c) {
    CallArguments arguments;
    const Arguments a = arguments.of(row, c);
    alignas(16) uint8_t records[every_operation::kLargestRecords];
    std::memset(records, 0xA5, sizeof records);
    const uint16_t status = row.sessionCall(c.session, a, records);
    return {status, std::vector<uint8_t>(records, records + row.recordBytes(a))};
}

// The values that set a controller apart, read back as the thread wrote them.
void expect_own_values(const Row& row, const Controller& c, const Outcome& o) {
    const std::string name = row.name;
    if (name == "OLMIX_CN_Name") {
        ASSERT_EQ(o.records.size(), OLMIX_CN_NAME_BYTES);
        EXPECT_EQ(o.records[0], c.name.size());
        EXPECT_EQ(std::string(o.records.begin() + 1, o.records.begin() + 1 + c.name.size()), c.name);
    } else if (name == "ReadOjectList" || name == "OLMIX_ReadExxxxx") {
        for (uint16_t k = 0; k < kERefs; ++k) {
            uint32_t value;
            std::memcpy(&value, o.records.data() + 4 * k, 4);
            EXPECT_EQ(value, c.e_value(k)) << "E parameter " << kEFamily << "," << k;
        }
    } else if (name == "OLMIX_Current_Block") {
        CurrentBlockRecord block;
        std::memcpy(&block, o.records.data(), sizeof block);
        EXPECT_EQ(std::string(block.textBytes, block.textBytes + block.textCount), c.block);
    }
}

// Makes the controller distinct: renamed, its own E parameters and block,
// held after a number of requests of its own, so that the program stands at
// a point of its own.
void make_distinct(Controller& c) {
    ASSERT_EQ(OLMIX_Session_CNC_Rename(c.session, c.name.c_str(), 0), 0);
    for (uint16_t k = 0; k < kERefs; ++k) {
        ASSERT_EQ(OLMIX_Session_WriteE5E6(c.session, 0, kEFamily, k, c.e_value(k), 0), 0);
    }
    ASSERT_EQ(OLMIX_Session_WriteBloc2(c.session, 10, 1, 2, c.block.c_str()), 0);
    TaggedValue spindle[4];
    for (size_t k = 0; k < 3 + 5 * c.number; ++k) ASSERT_EQ(OLMIX_Session_Spindle(c.session, 0, spindle, 0), 0);
    ASSERT_EQ(OLMIX_Session_DialWithModes(c.session, "HOLD", 0), 0);
}

// The links of a run, closed at its end.
struct OpenLinks {
    std::vector<LinkHandle> handles;
    ~OpenLinks() {
        for (LinkHandle h : handles) OlmixLinkClose(h);
    }
};

void run_threads(Transport transport) {
    constexpr size_t kControllers = kThreads * kLinksPerThread;
    std::unique_ptr<SimServer> server;
    OpenLinks links;
    if (transport == Transport::Tcp) {
        server = std::make_unique<SimServer>(std::vector<std::string>{"--controllers", std::to_string(kControllers)});
        ASSERT_EQ(server->controllers(), kControllers);
    }
    std::vector<std::vector<Controller>> threads(kThreads);
    size_t number = 0;
    for (auto& controllers : threads) {
        controllers.resize(kLinksPerThread);
        for (Controller& c : controllers) {
            c.number = number++;
            const std::string address = server ? server->address(c.number) : "sim:" + std::to_string(c.number);
            ASSERT_EQ(OlmixLinkOpen(address.c_str(), &c.link), 0) << address;
            links.handles.push_back(c.link);
            ASSERT_NE(c.link, 0u);
            c.memory.resize(OLMIX_SessionSize() / sizeof(uint64_t) + 1);
            c.session = OLMIX_SessionInit(c.memory.data(), OLMIX_SessionSize(), c.link);
            ASSERT_NE(c.session, nullptr);
            c.name = "CTRL";
            c.name += std::to_string(c.number);
            c.block = "N";
            c.block += std::to_string(100 + c.number);
            c.block += " G01 X";
            c.block += std::to_string(c.number);
        }
    }

    // One controller at a time: made distinct, then every row's answer.
    for (auto& controllers : threads) {
        for (Controller& c : controllers) {
            make_distinct(c);
            for (const Row& row : kRows) {
                c.alone.push_back(call(row, c));
                SCOPED_TRACE(std::string(row.name) + " alone on controller " + std::to_string(c.number));
                EXPECT_EQ(c.alone.back().status, 0);
                expect_own_values(row, c, c.alone.back());
            }
        }
    }
    if (::testing::Test::HasFailure()) return;
    // Controllers that answer alike could hide a crossed value: each row
    // whose answer sets controllers apart must do so for every pair.
    for (size_t r = 0; r < std::size(kRows); ++r) {
        const std::string name = kRows[r].name;
        const bool apart = name == "OLMIX_CN_Name" || name == "OLMIX_ReadExxxxx" || name == "OLMIX_Current_Block" ||
                           name == "OLMIX_ReadLxxx" || name == "OLMIX_Position_OP";
        if (!apart) continue;
        for (size_t a = 0; a < number; ++a) {
            for (size_t b = a + 1; b < number; ++b) {
                const Controller& x = threads[a / kLinksPerThread][a % kLinksPerThread];
                const Controller& y = threads[b / kLinksPerThread][b % kLinksPerThread];
                EXPECT_NE(x.alone[r].records, y.alone[r].records) << name << " of " << a << " and " << b;
            }
        }
    }

    // All at once: each thread runs every row on each of its sessions, in
    // an order of its own, and checks every answer.
    Latch start(kThreads);
    std::vector<std::thread> running;
    std::vector<size_t> mismatches(kThreads, 0), calls(kThreads, 0);
    std::vector<std::string> firstMismatch(kThreads);
    for (size_t t = 0; t < kThreads; ++t) {
        running.emplace_back([&, t] {
            start.arrive_and_wait();
            for (size_t round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < std::size(kRows); ++i) {
                    const size_t r = (i * (t + 1) + round) % std::size(kRows);
                    for (Controller& c : threads[t]) {
                        const Outcome o = call(kRows[r], c);
                        ++calls[t];
                        if (!(o == c.alone[r])) {
                            if (mismatches[t]++ == 0) {
                                firstMismatch[t] = std::string(kRows[r].name) + " on controller " +
                                                   std::to_string(c.number) + ", status " + std::to_string(o.status) +
                                                   " in round " + std::to_string(round);
                            }
                        }
                    }
                }
            }
        });
    }
    for (std::thread& th : running) th.join();
    for (size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(calls[t], kRounds * std::size(kRows) * kLinksPerThread);
        EXPECT_EQ(mismatches[t], 0u) << "thread " << t << ", first: " << firstMismatch[t];
    }
    // What sets each controller apart still reads back after the run.
    for (auto& controllers : threads) {
        for (Controller& c : controllers) {
            for (const Row& row : kRows) {
                SCOPED_TRACE(std::string(row.name) + " after the run on controller " + std::to_string(c.number));
                expect_own_values(row, c, call(row, c));
            }
        }
    }
}

TEST(Concurrency, SessionsOnOwnLinksInProcessGetTheirOwnControllersValues) { run_threads(Transport::InProcess); }

TEST(Concurrency, SessionsOnOwnLinksOverTcpGetTheirOwnControllersValues) { run_threads(Transport::Tcp); }

}  // namespace
