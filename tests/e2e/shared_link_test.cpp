// SPDX-License-Identifier: MIT
// Threads that share one link, each calling an operation of its own: every
// reply reaches the thread that sent its request, so every value that each
// thread reads is the one its own request asked for.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "latch.h"

#include "e2e_support.h"

namespace {

// One thread's operation: a call in `mode` for the i-th round, and the check
// of what it copied back; a description of the first wrong value, or "".
struct Reader {
    const char* name;
    std::function<uint16_t(LinkHandle, uint32_t mode, uint32_t i)> call;
    std::function<std::string(uint32_t i)> check;
};

std::vector<Reader> readers() {
    struct Records {
        uint8_t mirror = 0, modulation = 0;
        uint8_t name[9] = {};
        uint16_t words[8] = {};
        uint32_t eValue = 0;
    };
    auto r = std::make_shared<Records>();
    return {
        {"Mirror", [r](LinkHandle l, uint32_t m, uint32_t) { return OLMIX_Mirror(l, 0, &r->mirror, m); },
         [r](uint32_t) { return r->mirror == 0x02 ? "" : "mirror " + std::to_string(r->mirror); }},
        {"Acc_Modulation",
         [r](LinkHandle l, uint32_t m, uint32_t) { return OLMIX_Acc_Modulation(l, 3, &r->modulation, m); },
         [r](uint32_t) { return r->modulation == 100 ? "" : "modulation " + std::to_string(r->modulation); }},
        {"CN_Name", [r](LinkHandle l, uint32_t m, uint32_t) { return OLMIX_CN_Name(l, r->name, m); },
         [r](uint32_t) {
             return Bytes(r->name, r->name + 9) == Bytes{8, 'O', 'L', 'M', 'I', 'X', 'S', 'I', 'M'} ? "" : "name";
         }},
        {"CNC_System", [r](LinkHandle l, uint32_t m, uint32_t) { return OLMIX_CNC_System(l, r->words, m); },
         [r](uint32_t) {
             const uint16_t expected[7] = {6, 0x0102, 3, 2, 1, 0x00A5, 8};
             return std::memcmp(r->words, expected, sizeof expected) == 0 ? "" : "system words";
         }},
        // A value of its own in every round: E parameter (9, i), read-only,
        // reads (9 << 16) | i.
        {"ReadExxxxx",
         [r](LinkHandle l, uint32_t m, uint32_t i) {
             const ObjectRef entry{9, static_cast<uint16_t>(i), 1};
             return OLMIX_ReadExxxxx(l, 0, 1, &entry, &r->eValue, m);
         },
         [r](uint32_t i) {
             const uint32_t expected = 0x00090000u | (i & 0xFFFF);
             return r->eValue == expected ? "" : "E parameter " + std::to_string(r->eValue);
         }},
    };
}

class SharedLink : public ::testing::TestWithParam<Transport> {};

TEST_P(SharedLink, EveryThreadGetsTheRepliesToItsOwnRequests) {
    TestLink link(GetParam());
    const uint32_t rounds = GetParam() == Transport::InProcess ? 4000 : 400;
    const std::vector<Reader> all = readers();
    std::vector<std::string> failures(all.size());
    Latch start(static_cast<ptrdiff_t>(all.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < all.size(); ++t) {
        threads.emplace_back([&, t] {
            const Reader& reader = all[t];
            start.arrive_and_wait();
            for (uint32_t i = 0; i < rounds && failures[t].empty(); ++i) {
                // A whole exchange, then a split one: mode 1, mode 2.
                for (const uint32_t mode : {0u, 1u}) {
                    uint16_t status = reader.call(link.handle(), mode, i);
                    if (status == 0 && mode == 1) status = reader.call(link.handle(), 2, i);
                    std::string wrong = status != 0 ? "status " + std::to_string(status) : reader.check(i);
                    if (!wrong.empty()) {
                        failures[t] = std::string(reader.name) + " round " + std::to_string(i) + " mode " +
                                      std::to_string(mode) + ": " + wrong;
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Two requests of one thread wait while other threads' requests come and go
// on the same link: mode 2 collects this thread's oldest first.
TEST_P(SharedLink, AThreadCollectsItsSplitExchangesInSendOrder) {
    TestLink link(GetParam());
    const LinkHandle l = link.handle();
    std::atomic<bool> stop{false};
    std::thread other([&] {
        uint16_t words[8];
        while (!stop) ASSERT_EQ(OLMIX_CNC_System(l, words, 0), 0);
    });
    for (uint16_t i = 0; i < 200; ++i) {
        const ObjectRef first{9, i, 1}, second{10, i, 1};
        uint32_t a = 0, b = 0;
        uint8_t mirror = 0;
        ASSERT_EQ(OLMIX_ReadExxxxx(l, 0, 1, &first, &a, 1), 0);
        ASSERT_EQ(OLMIX_Mirror(l, 0, &mirror, 1), 0);
        ASSERT_EQ(OLMIX_ReadExxxxx(l, 0, 1, &second, &b, 1), 0);
        ASSERT_EQ(OLMIX_ReadExxxxx(l, 0, 1, &first, &a, 2), 0);
        ASSERT_EQ(OLMIX_Mirror(l, 0, &mirror, 2), 0);
        ASSERT_EQ(OLMIX_ReadExxxxx(l, 0, 1, &second, &b, 2), 0);
        ASSERT_EQ(a, 0x00090000u | i);
        ASSERT_EQ(mirror, 0x02);
        ASSERT_EQ(b, 0x000A0000u | i);
    }
    stop = true;
    other.join();
    // Nothing of this thread's is left; the other thread's are not its own.
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(l, 0, &mirror, 2), OLMIX_LINK_NOTHING_PENDING);
}

// A thread that ends with a reply uncollected leaves it to nobody: not to a
// later thread, which the system may give the same thread id.
TEST_P(SharedLink, RepliesLeftByAThreadThatEndedReachNobody) {
    TestLink link(GetParam());
    const LinkHandle l = link.handle();
    for (int i = 0; i < 20; ++i) {
        std::thread([&] {
            uint8_t modulation = 0;
            EXPECT_EQ(OLMIX_Acc_Modulation(l, 3, &modulation, 1), 0);
        }).join();
        std::thread([&] {
            uint8_t mirror = 0x55;
            EXPECT_EQ(OLMIX_Mirror(l, 0, &mirror, 2), OLMIX_LINK_NOTHING_PENDING);
            EXPECT_EQ(mirror, 0x55);
        }).join();
    }
}

INSTANTIATE_TEST_SUITE_P(Both, SharedLink, ::testing::Values(Transport::InProcess, Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

}  // namespace
