// SPDX-License-Identifier: MIT
// Every operation through libolmix, libolmixlink and the simulated
// controller, in process and over TCP, whole (mode 0) and split (mode 1,
// then mode 2). Each case is the first request to a fresh controller, so it
// sees the program at its first tick: block N10, at X10. Y10. Z50.
#include <cstring>
#include <string>

#include "e2e_support.h"

namespace {

// Runs one call of an operation whole, or split in a send and a receive.
struct Runner {
    LinkHandle link;
    bool split;

    template <class Call>
    uint16_t operator()(Call&& call) const {
        if (!split) return call(0u);
        const uint16_t sent = call(1u);
        EXPECT_EQ(sent, 0) << "mode-1 send";
        return sent != 0 ? sent : call(2u);
    }
};

struct OperationCase {
    const char* name;
    void (*run)(const Runner&);
    bool hasMode = true;
};
void PrintTo(const OperationCase& op, std::ostream* os) { *os << op.name; }

constexpr uint32_t kSentinel = 0x5A5A5A5A;
// Program coordinates at the first tick, and the machine origin.
constexpr int32_t kStart[3] = {10000, 10000, 50000};
constexpr int32_t kOrigin[3] = {100000, 50000, -200000};

uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

void expect_positions(const TaggedTriple* r, bool machine) {
    for (int k = 0; k < 3; ++k) {
        const int32_t origin = machine ? kOrigin[k] : 0;
        EXPECT_EQ(r[k].tag, "XYZ"[k]) << k;
        EXPECT_EQ(r[k].value1, u(kStart[k] + origin)) << k;  // position
        EXPECT_EQ(r[k].value2, u(kStart[k] + origin)) << k;  // end of block N10
        EXPECT_EQ(r[k].value3, 0u) << k;                     // rapid: no feed
    }
    for (int k = 3; k < 9; ++k) {
        EXPECT_EQ(r[k].tag, 0) << k;
        EXPECT_EQ(r[k].value1 | r[k].value2 | r[k].value3, 0u) << k;
    }
}

void expect_tagged(const TaggedValue* r, const std::vector<std::pair<char, int32_t>>& expected) {
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(r[k].tag, expected[k].first) << k;
        EXPECT_EQ(r[k].value, u(expected[k].second)) << k;
    }
}

const OperationCase kOperations[] = {
    {"ReadOjectList",
     [](const Runner& run) {
         // Family 9 holds read-only machine parameters: ref1 << 16 | ref2.
         const ObjectRef list[] = {{9, 7, 1}};
         uint32_t values[2] = {kSentinel, kSentinel};
         EXPECT_EQ(run([&](uint32_t m) { return ReadOjectList(run.link, 15, 0, 1, list, values, m); }), 0);
         EXPECT_EQ(values[0], 0x00090007u);
         EXPECT_EQ(values[1], kSentinel);
     }},
    {"OLMIX_ReadExxxxx",
     [](const Runner& run) {
         const ObjectRef list[] = {{8, 1, 2}, {10, 5, 1}};
         uint32_t values[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_ReadExxxxx(run.link, 0, 2, list, values, m); }), 0);
         EXPECT_EQ(values[0], 0x00080001u);
         EXPECT_EQ(values[1], 0x00080002u);
         EXPECT_EQ(values[2], 0x000A0005u);
         EXPECT_EQ(values[3], kSentinel);
     }},
    {"OLMIX_ReadLxxx",
     [](const Runner& run) {
         // L0 counts the ticks, L1 is the block, L2 the repetition.
         const ObjectRef list[] = {{0, 0, 3}};
         uint32_t values[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_ReadLxxx(run.link, 0, 1, list, values, m); }), 0);
         EXPECT_EQ(values[0], 1u);
         EXPECT_EQ(values[1], 0u);
         EXPECT_EQ(values[2], 0u);
         EXPECT_EQ(values[3], kSentinel);
     }},
    {"OLMIX_DialWithModes",
     [](const Runner& run) {
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_DialWithModes(run.link, "G00 X1.", m); }), 0);
     }},
    {"OLMIX_DialWithModes_2",
     [](const Runner& run) {
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_DialWithModes_2(run.link, "MDI", m); }), 0);
     }},
    {"OLMIX_Equiv_Address",
     [](const Runner& run) {
         uint8_t address[27];
         std::memset(address, 0xEE, sizeof address);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Equiv_Address(run.link, 2, address, m); }), 0);
         // Thirteen words 0x4040 + k for entry 2, least significant byte first.
         for (int k = 0; k < 13; ++k) {
             EXPECT_EQ(address[2 * k], 0x40 + k) << k;
             EXPECT_EQ(address[2 * k + 1], 0x40) << k;
         }
         EXPECT_EQ(address[26], 0xEE);
     }},
    {"OLMIX_Program_Loop",
     [](const Runner& run) {
         ProgramLoopEntry e[9];
         std::memset(e, 0xEE, sizeof e);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Program_Loop(run.link, 0, 8, e, m); }), 0);
         EXPECT_EQ(e[0].byte1, 1);
         EXPECT_EQ(e[0].byte2, 10);  // ten repetitions to go
         for (int i = 1; i < 8; ++i) EXPECT_EQ(e[i].byte1 | e[i].byte2, 0) << i;
         EXPECT_EQ(e[8].byte1, 0xEE);
     }},
    {"OLMIX_Program_Tree",
     [](const Runner& run) {
         ProgramTreeEntry e[3];
         std::memset(e, 0xEE, sizeof e);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Program_Tree(run.link, 0, 2, e, m); }), 0);
         EXPECT_EQ(e[0].value1, 100u);
         EXPECT_EQ(e[0].word1, 35);
         EXPECT_EQ(e[0].byte1, 0);
         for (uint32_t v : e[0].values) EXPECT_EQ(v, 0u);
         EXPECT_EQ(e[1].value1, 2000u);
         EXPECT_EQ(e[1].word1, 10);
         EXPECT_EQ(e[1].byte1, 1);
         for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(e[1].values[k], k * 100) << k;
         EXPECT_EQ(e[2].value1, 0xEEEEEEEEu);
     }},
    {"OLMIX_Function_G",
     [](const Runner& run) {
         // Ten groups in force; the caller gets at most eight.
         FunctionGEntry e[9];
         std::memset(e, 0xEE, sizeof e);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Function_G(run.link, 0, 10, e, m); }), 0);
         const uint32_t codes[8] = {0, 17, 90, 40, 94, 21, 80, 49};
         for (uint32_t i = 0; i < 8; ++i) {
             EXPECT_EQ(e[i].value1, i + 1) << i;
             EXPECT_EQ(e[i].value2, codes[i]) << i;
             EXPECT_EQ(e[i].byte1, 1) << i;
         }
         EXPECT_EQ(e[8].value1, 0xEEEEEEEEu);
     }},
    {"OLMIX_Function_M",
     [](const Runner& run) {
         FunctionMEntry e[5];
         std::memset(e, 0xEE, sizeof e);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Function_M(run.link, 0, 4, e, m); }), 0);
         const uint32_t codes[4] = {3, 9, 48, 99};  // coolant off above the part
         for (uint32_t i = 0; i < 4; ++i) {
             EXPECT_EQ(e[i].value1, i + 1) << i;
             EXPECT_EQ(e[i].value2, codes[i]) << i;
             EXPECT_EQ(e[i].word1, i == 0 ? 1 : 0) << i;
             EXPECT_EQ(e[i].word2, 0) << i;
         }
         EXPECT_EQ(e[4].value1, 0xEEEEEEEEu);
     }},
    {"OLMIX_Position_OPOM",
     [](const Runner& run) {
         TaggedTriple r[9];
         std::memset(r, 0xEE, sizeof r);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Position_OPOM(run.link, 0, r, m, 18); }), 0);
         expect_positions(r, true);
     }},
    {"OLMIX_Position_OP",
     [](const Runner& run) {
         TaggedTriple r[9];
         std::memset(r, 0xEE, sizeof r);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Position_OP(run.link, 0, r, m); }), 0);
         expect_positions(r, false);
     }},
    {"OLMIX_Position_OM",
     [](const Runner& run) {
         TaggedTriple r[9];
         std::memset(r, 0xEE, sizeof r);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Position_OM(run.link, 0, r, m); }), 0);
         expect_positions(r, true);
     }},
    {"OLMIX_End_Block",
     [](const Runner& run) {
         TaggedValue r[10];
         std::memset(r, 0xEE, sizeof r);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_End_Block(run.link, 0, r, m); }), 0);
         expect_tagged(r, {{'X', 10000}, {'Y', 10000}, {'Z', 50000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
         EXPECT_EQ(r[9].tag, 0xEE);
     }},
    {"OLMIX_Circle",
     [](const Runner& run) {
         TaggedValue r[5];
         std::memset(r, 0xEE, sizeof r);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Circle(run.link, 0, r, m); }), 0);
         expect_tagged(r, {{'I', -15000}, {'J', 0}, {'K', 0}, {'R', 15000}});
         EXPECT_EQ(r[4].tag, 0xEE);
     }},
    {"OLMIX_Tool_Direction",
     [](const Runner& run) {
         TaggedValue r[4];
         std::memset(r, 0xEE, sizeof r);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Tool_Direction(run.link, 0, r, m); }), 0);
         expect_tagged(r, {{'I', 0}, {'J', 0}, {'K', 1000000}});
         EXPECT_EQ(r[3].tag, 0xEE);
     }},
    {"OLMIX_Spindle",
     [](const Runner& run) {
         TaggedValue r[5];
         std::memset(r, 0xEE, sizeof r);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Spindle(run.link, 0, r, m); }), 0);
         // Commanded, actual (12000 - 3 + tick % 7), M3, override.
         expect_tagged(r, {{'S', 12000}, {'N', 11998}, {'M', 3}, {'%', 100}});
         EXPECT_EQ(r[4].tag, 0xEE);
     }},
    {"OLMIX_Acc_Modulation",
     [](const Runner& run) {
         uint8_t modulation = 0;
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Acc_Modulation(run.link, 0, &modulation, m); }), 0);
         EXPECT_EQ(modulation, 100);
     }},
    {"OLMIX_Angular_Shift",
     [](const Runner& run) {
         TaggedValue shift{};
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Angular_Shift(run.link, 0, &shift, m); }), 0);
         EXPECT_EQ(shift.tag, 'A');
         EXPECT_EQ(shift.value, 150000u);
     }},
    {"OLMIX_Mark",
     [](const Runner& run) {
         uint16_t marks[10];
         std::fill(std::begin(marks), std::end(marks), 0xEEEE);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Mark(run.link, 0, marks, m); }), 0);
         const uint16_t expected[10] = {3, 3, 3, 0, 0, 0, 0, 0, 0, 0xEEEE};
         EXPECT_EQ(std::vector<uint16_t>(marks, marks + 10), std::vector<uint16_t>(expected, expected + 10));
     }},
    {"OLMIX_Mirror",
     [](const Runner& run) {
         uint8_t mirror = 0;
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Mirror(run.link, 0, &mirror, m); }), 0);
         EXPECT_EQ(mirror, 0x02);
     }},
    {"OLMIX_Current_Block",
     [](const Runner& run) {
         CurrentBlockRecord block;
         std::memset(&block, 0xEE, sizeof block);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Current_Block(run.link, 0, 0, &block, m); }), 0);
         const std::string text = "N10 G00 X10. Y10. Z50.";
         EXPECT_EQ(block.word1, 0);
         EXPECT_EQ(block.byte1, 0);
         ASSERT_EQ(block.textCount, text.size());
         EXPECT_EQ(std::string(reinterpret_cast<char*>(block.textBytes), block.textCount), text);
         EXPECT_EQ(block.textBytes[text.size()], 0xEE);
     }},
    {"OLMIX_Physical_Axes",
     [](const Runner& run) {
         uint8_t axes[10];
         std::memset(axes, 0xEE, sizeof axes);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Physical_Axes(run.link, 0, axes, m); }), 0);
         EXPECT_EQ(Bytes(axes, axes + 10), (Bytes{1, 2, 3, 0, 0, 0, 0, 0, 0, 0xEE}));
     }},
    {"OLMIX_CN_Name",
     [](const Runner& run) {
         uint8_t name[10];
         std::memset(name, 0xEE, sizeof name);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_CN_Name(run.link, name, m); }), 0);
         EXPECT_EQ(Bytes(name, name + 10), (Bytes{8, 'O', 'L', 'M', 'I', 'X', 'S', 'I', 'M', 0xEE}));
     }},
    {"OLMIX_Comment",
     [](const Runner& run) {
         CommentRecord comment;
         std::memset(&comment, 0xEE, sizeof comment);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Comment(run.link, 1, &comment, m); }), 0);
         const std::string text = "(TOOL T1 D10 END MILL)";
         ASSERT_EQ(comment.textCount, text.size());
         EXPECT_EQ(std::string(reinterpret_cast<char*>(comment.textBytes), comment.textCount), text);
         EXPECT_EQ(comment.textBytes[text.size()], 0xEE);
     }},
    {"OLMIX_ISO_Rename",
     [](const Runner& run) {
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_ISO_Rename(run.link, 258, 1, 2, "PART7", m); }), 0);
     }},
    {"OLMIX_CNC_Rename",
     [](const Runner& run) { EXPECT_EQ(run([&](uint32_t m) { return OLMIX_CNC_Rename(run.link, "MILL2", m); }), 0); }},
    {"OLMIX_Dupl_Axes",
     [](const Runner& run) {
         // X (axis 1) drives axes 4 and 5, Y (axis 2) drives axis 6.
         const ObjectRef list[] = {{1, 4, 2}, {2, 6, 1}};
         DuplAxesRecord r[9];
         std::memset(r, 0xEE, sizeof r);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Dupl_Axes(run.link, 0, 2, list, r, m); }), 0);
         const DuplAxesRecord expected[3] = {
             {1, 4, 1000000, 0, 10000}, {1, 5, 1000000, 500, 10000}, {2, 6, 1000000, 0, 10000}};
         for (int k = 0; k < 8; ++k) {
             const DuplAxesRecord e = k < 3 ? expected[k] : DuplAxesRecord{};
             EXPECT_EQ(r[k].byte1, e.byte1) << k;
             EXPECT_EQ(r[k].byte2, e.byte2) << k;
             EXPECT_EQ(r[k].value1, e.value1) << k;
             EXPECT_EQ(r[k].value2, e.value2) << k;
             EXPECT_EQ(r[k].value3, e.value3) << k;
         }
         EXPECT_EQ(r[8].byte1, 0xEE);
     }},
    {"OLMIX_CNC_System",
     [](const Runner& run) {
         uint16_t words[8];
         std::fill(std::begin(words), std::end(words), 0xEEEE);
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_CNC_System(run.link, words, m); }), 0);
         const uint16_t expected[8] = {6, 0x0102, 3, 2, 1, 0x00A5, 8, 0xEEEE};
         EXPECT_EQ(std::vector<uint16_t>(words, words + 8), std::vector<uint16_t>(expected, expected + 8));
     }},
    {"OLMIX_WriteE5E6",
     [](const Runner& run) {
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_WriteE5E6(run.link, 0, 1, 2, 0xDEADBEEF, m); }), 0);
     }},
    {"OLMIX_AxesData3",
     [](const Runner& run) {
         uint16_t data = 0;
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_AxesData3(run.link, 0, &data, m); }), 0);
         EXPECT_EQ(data, 0x0307);
     }},
    {"OLMIX_Current_Line",
     [](const Runner& run) {
         CurrentLineRecord line{kSentinel, 0xEEEE, 0xEEEE};
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Current_Line(run.link, 0, 0, &line, m); }), 0);
         EXPECT_EQ(line.value1, 10u);
         EXPECT_EQ(line.word1, 0);
         EXPECT_EQ(line.word2, 0);
     }},
    {"OLMIX_WriteBloc2", [](const Runner& run) { EXPECT_EQ(OLMIX_WriteBloc2(run.link, 7, 3, 4, "N500 G01 X5."), 0); },
     false},
    {"OLMIX_Mirror2",
     [](const Runner& run) {
         uint16_t mirror = 0;
         EXPECT_EQ(run([&](uint32_t m) { return OLMIX_Mirror2(run.link, 0, &mirror, m); }), 0);
         EXPECT_EQ(mirror, 0x0102);  // sent 01 02, most significant byte first
     }},
};

using Param = std::tuple<Transport, bool, OperationCase>;

// Both transports, whole and split; the block write only whole, having no mode.
std::vector<Param> every_exchange() {
    std::vector<Param> params;
    for (Transport t : {Transport::InProcess, Transport::Tcp}) {
        for (bool split : {false, true}) {
            for (const OperationCase& op : kOperations) {
                if (!split || op.hasMode) params.emplace_back(t, split, op);
            }
        }
    }
    return params;
}

class EveryOperation : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override { OlmixLinkSetTimeout(3000); }
};

TEST_P(EveryOperation, AnswersAsTheControllerHoldsIt) {
    const auto& [transport, split, op] = GetParam();
    TestLink link(transport);
    ASSERT_NE(link.handle(), 0u);
    op.run(Runner{link.handle(), split});
}

INSTANTIATE_TEST_SUITE_P(All, EveryOperation, ::testing::ValuesIn(every_exchange()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return transport_name(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_Split_" : "_Whole_") + std::get<2>(info.param).name;
                         });

}  // namespace
