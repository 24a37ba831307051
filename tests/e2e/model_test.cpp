// SPDX-License-Identifier: MIT
// The simulated controller's model, seen through the library: writes are
// read back, refusals carry a status, the program moves while it runs.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "olmixsim/sim.h"

namespace {

class Model : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override { OlmixLinkSetTimeout(3000); }
    TestLink link_{GetParam()};
    LinkHandle l() const { return link_.handle(); }
};

// Refusals: statusHigh 1, statusLow the reason, so both success forms see them.
constexpr uint16_t refused(uint8_t why) { return static_cast<uint16_t>(0x0100 | why); }

TEST_P(Model, EParametersWrittenAreReadBackPerIndexAndReference) {
    EXPECT_EQ(OLMIX_WriteE5E6(l(), 0, 1, 2, 0xDEADBEEF, 0), 0);
    EXPECT_EQ(OLMIX_WriteE5E6(l(), 0, 1, 3, 7, 0), 0);
    EXPECT_EQ(OLMIX_WriteE5E6(l(), 1, 1, 2, 0x80000001u, 0), 0);
    const ObjectRef run[] = {{1, 1, 4}};  // E(1,1) to E(1,4)
    uint32_t values[4] = {};
    EXPECT_EQ(OLMIX_ReadExxxxx(l(), 0, 1, run, values, 0), 0);
    EXPECT_EQ(std::vector<uint32_t>(values, values + 4), (std::vector<uint32_t>{0, 0xDEADBEEF, 7, 0}));
    // The same parameter through the general list read, and under index 1.
    const ObjectRef one[] = {{1, 2, 1}};
    EXPECT_EQ(ReadOjectList(l(), 15, 1, 1, one, values, 0), 0);
    EXPECT_EQ(values[0], 0x80000001u);
    // A second write replaces the value.
    EXPECT_EQ(OLMIX_WriteE5E6(l(), 0, 1, 2, 5, 0), 0);
    EXPECT_EQ(OLMIX_ReadExxxxx(l(), 0, 1, one, values, 0), 0);
    EXPECT_EQ(values[0], 5u);
}

TEST_P(Model, TheNameWrittenByARenameIsReadBack) {
    for (const std::string name : {"ABC", "MILL-008", "X"}) {
        EXPECT_EQ(OLMIX_CNC_Rename(l(), name.c_str(), 0), 0) << name;
        uint8_t read[9];
        std::memset(read, 0xEE, sizeof read);
        EXPECT_EQ(OLMIX_CN_Name(l(), read, 0), 0);
        Bytes expected(9, 0);
        expected[0] = static_cast<uint8_t>(name.size());
        std::memcpy(expected.data() + 1, name.data(), name.size());
        EXPECT_EQ(Bytes(read, read + 9), expected) << name;
    }
}

TEST_P(Model, AWrittenBlockBecomesTheCurrentBlockAndLine) {
    for (const std::string& text : {std::string("N500 G01 X5. Y-2.5 F800"), std::string(91, 'Q'), std::string("M")}) {
        EXPECT_EQ(OLMIX_WriteBloc2(l(), 4711, 12, 0x0305, text.c_str()), 0);
        CurrentBlockRecord block{};
        EXPECT_EQ(OLMIX_Current_Block(l(), 0, 0, &block, 0), 0);
        EXPECT_EQ(block.word1, 12);
        EXPECT_EQ(block.byte1, 0x05);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block.textBytes), block.textCount), text);
        CurrentLineRecord line{};
        EXPECT_EQ(OLMIX_Current_Line(l(), 0, 0, &line, 0), 0);
        EXPECT_EQ(line.value1, 4711u);
        EXPECT_EQ(line.word1, 12);
        EXPECT_EQ(line.word2, 0x0305);
    }
}

TEST_P(Model, RefusesWhatItCannotAnswerWithANonZeroStatus) {
    struct Case {
        const char* what;
        std::function<uint16_t(LinkHandle)> call;
        uint16_t expected;
    };
    const ObjectRef e8[] = {{8, 0, 1}};
    const ObjectRef l9[] = {{1, 9, 1}};
    const ObjectRef many[] = {{0, 0, 20}, {0, 20, 9}};
    const Case cases[] = {
        {"list read of an unknown object",
         [&](LinkHandle h) {
             uint32_t v[28];
             return ReadOjectList(h, 99, 0, 1, e8, v, 0);
         },
         refused(olmixsim::kUnknownObject)},
        {"E parameter of family 16",
         [&](LinkHandle h) {
             const ObjectRef r[] = {{16, 0, 1}};
             uint32_t v[28];
             return OLMIX_ReadExxxxx(h, 0, 1, r, v, 0);
         },
         refused(olmixsim::kNoSuchInstance)},
        {"L variable of ref1 1",
         [&](LinkHandle h) {
             uint32_t v[28];
             return OLMIX_ReadLxxx(h, 0, 1, l9, v, 0);
         },
         refused(olmixsim::kNoSuchInstance)},
        {"29 values, one reply holds 28",
         [&](LinkHandle h) {
             uint32_t v[28];
             return OLMIX_ReadLxxx(h, 0, 2, many, v, 0);
         },
         refused(olmixsim::kAnswerTooLarge)},
        {"write of a read-only E parameter", [](LinkHandle h) { return OLMIX_WriteE5E6(h, 0, 8, 0, 1, 0); },
         refused(olmixsim::kWriteRefused)},
        {"rename to an empty name", [](LinkHandle h) { return OLMIX_CNC_Rename(h, "", 0); },
         refused(olmixsim::kWriteRefused)},
        {"spindle 2 of two",
         [](LinkHandle h) {
             TaggedValue r[4];
             return OLMIX_Spindle(h, 2, r, 0);
         },
         olmixsim::kNoSuchInstance},
        {"comment 3 of three",
         [](LinkHandle h) {
             CommentRecord c;
             return OLMIX_Comment(h, 3, &c, 0);
         },
         olmixsim::kNoSuchInstance},
        {"position table of an unknown object",
         [](LinkHandle h) {
             TaggedTriple r[9];
             return OLMIX_Position_OPOM(h, 0, r, 0, 77);
         },
         olmixsim::kUnknownObject},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(l()), c.expected) << c.what;
    // A refused write changes nothing.
    const ObjectRef e80[] = {{8, 0, 1}};
    uint32_t v = 0;
    EXPECT_EQ(OLMIX_ReadExxxxx(l(), 0, 1, e80, &v, 0), 0);
    EXPECT_EQ(v, 0x00080000u);
    uint8_t name[9];
    EXPECT_EQ(OLMIX_CN_Name(l(), name, 0), 0);
    EXPECT_EQ(name[0], 8);
}

TEST_P(Model, TheProgramMovesWhileItRunsAndStandsWhileHeld) {
    auto position = [&] {
        TaggedTriple r[9];
        EXPECT_EQ(OLMIX_Position_OP(l(), 0, r, 0), 0);
        return std::vector<uint32_t>{r[0].value1, r[1].value1, r[2].value1};
    };
    auto line = [&] {
        CurrentLineRecord r{};
        EXPECT_EQ(OLMIX_Current_Line(l(), 0, 0, &r, 0), 0);
        return r.value1;
    };
    const auto first = position();
    EXPECT_EQ(line(), 10u);
    for (int i = 0; i < 30; ++i) position();  // a block lasts 25 requests
    EXPECT_NE(position(), first);
    EXPECT_EQ(line(), 20u);

    EXPECT_EQ(OLMIX_DialWithModes(l(), "HOLD", 0), 0);
    const auto held = position();
    for (int i = 0; i < 30; ++i) position();
    EXPECT_EQ(position(), held);

    EXPECT_EQ(OLMIX_DialWithModes(l(), "CYCLE", 0), 0);
    position();
    EXPECT_NE(position(), held);
}

TEST_P(Model, SplitExchangesOfTwoOperationsGetTheirOwnReplies) {
    const ObjectRef list[] = {{9, 3, 1}};
    uint32_t value = 0;
    uint8_t name[9] = {};
    uint16_t words[8] = {};
    EXPECT_EQ(OLMIX_ReadExxxxx(l(), 0, 1, list, &value, 1), 0);
    EXPECT_EQ(OLMIX_CN_Name(l(), name, 1), 0);
    EXPECT_EQ(OLMIX_CNC_System(l(), words, 1), 0);
    EXPECT_EQ(OLMIX_ReadExxxxx(l(), 0, 1, list, &value, 2), 0);
    EXPECT_EQ(OLMIX_CN_Name(l(), name, 2), 0);
    EXPECT_EQ(OLMIX_CNC_System(l(), words, 2), 0);
    EXPECT_EQ(value, 0x00090003u);
    EXPECT_EQ(Bytes(name, name + 9), (Bytes{8, 'O', 'L', 'M', 'I', 'X', 'S', 'I', 'M'}));
    EXPECT_EQ(words[0], 6);
    EXPECT_EQ(words[1], 0x0102);
}

INSTANTIATE_TEST_SUITE_P(Both, Model, ::testing::Values(Transport::InProcess, Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

// ---- one server, several clients -----------------------------------------------

TEST(Server, RecordsTextCommandsRenamesAndBlocks) {
    TestLink link(Transport::Tcp);
    const LinkHandle l = link.handle();
    EXPECT_EQ(OLMIX_DialWithModes(l, "G00 X1.", 0), 0);
    EXPECT_EQ(OLMIX_DialWithModes_2(l, "T\x01", 0), 0);
    EXPECT_EQ(OLMIX_ISO_Rename(l, 258, 1, 70000, "PART7", 0), 0);
    EXPECT_EQ(OLMIX_CNC_Rename(l, "MILL2", 0), 0);
    EXPECT_EQ(OLMIX_WriteBloc2(l, 7, 3, 4, "N500 G01 X5."), 0);
    for (const char* line :
         {"record dial object=20 index=0 text=\"G00 X1.\"", "record dial object=29 index=65535 text=\"T\\x01\"",
          "record iso-rename count=258 first=1 second=70000 text=\"PART7\"", "record cnc-rename text=\"MILL2\"",
          "record block long=7 first=3 second=4 text=\"N500 G01 X5.\""}) {
        EXPECT_TRUE(link.server()->printed(line)) << line;
    }
}

TEST(Server, IsOneControllerForAllItsClients) {
    SimServer server;
    LinkHandle a = 0, b = 0;
    ASSERT_EQ(OlmixLinkOpen(server.address().c_str(), &a), 0);
    ASSERT_EQ(OlmixLinkOpen(server.address().c_str(), &b), 0);
    EXPECT_EQ(OLMIX_CNC_Rename(a, "SHARED", 0), 0);
    EXPECT_EQ(OLMIX_WriteE5E6(a, 0, 2, 9, 99, 0), 0);
    uint8_t name[9] = {};
    EXPECT_EQ(OLMIX_CN_Name(b, name, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "SHARED");
    const ObjectRef e[] = {{2, 9, 1}};
    uint32_t v = 0;
    EXPECT_EQ(OLMIX_ReadExxxxx(b, 0, 1, e, &v, 0), 0);
    EXPECT_EQ(v, 99u);
    OlmixLinkClose(a);
    OlmixLinkClose(b);
}

// The E-parameter write and read as the library sends them.
Bytes e_request(uint8_t code, uint16_t index, uint16_t ref2, uint32_t value) {
    Bytes r = {0,
               0,
               0,
               0,
               code,
               6,
               1,
               1,
               22,
               1,
               0,
               15,
               0,
               static_cast<uint8_t>(index),
               static_cast<uint8_t>(index >> 8),
               1,
               1,
               0,
               0,
               0,
               static_cast<uint8_t>(ref2),
               static_cast<uint8_t>(ref2 >> 8),
               1,
               0};
    if (code == 0x39) {
        for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(value >> (8 * i)));
    } else {
        r.push_back(0);  // the two bytes that a list read counts behind its entries
        r.push_back(0);
    }
    r[2] = static_cast<uint8_t>(r.size());
    return r;
}

// One exchange through the link's entry points; the status and the reply.
std::pair<uint16_t, Bytes> round_trip(LinkHandle l, const Bytes& request) {
    const uint16_t sent = LinkSend(l, request.data());
    Bytes reply(124, 0);
    reply[0] = 124;
    if (sent != 0) return {sent, reply};
    uint16_t status = OLMIX_LINK_PENDING;
    while (status == OLMIX_LINK_PENDING) status = LinkReceive(l, reply.data(), request[4] + 0x30u);
    return {status, reply};
}

// The library's operations must not overlap themselves, so the clients here
// speak through the link's entry points, each with its own messages.
TEST(Server, ServesClientsAtOnce) {
    SimServer server;
    constexpr int kClients = 4;
    constexpr uint16_t kRounds = 50;
    std::vector<std::thread> clients;
    std::vector<int> faults(kClients, 0);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            LinkHandle l = 0;
            if (OlmixLinkOpen(server.address().c_str(), &l) != 0) {
                faults[c] = -1;
                return;
            }
            const auto index = static_cast<uint16_t>(c);
            for (uint16_t i = 0; i < kRounds; ++i) {
                const uint32_t value = static_cast<uint32_t>(c) << 24 | i;
                const auto written = round_trip(l, e_request(0x39, index, i, value));
                const auto read = round_trip(l, e_request(0x38, index, i, 0));
                const Bytes& r = read.second;
                const uint32_t got = r[9] | r[10] << 8 | r[11] << 16 | static_cast<uint32_t>(r[12]) << 24;
                if (written.first != 0 || written.second[8] != 0 || read.first != 0 || r[8] != 0 || got != value) {
                    ++faults[c];
                }
            }
            OlmixLinkClose(l);
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(faults, std::vector<int>(kClients, 0));
}

}  // namespace
