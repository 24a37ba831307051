// SPDX-License-Identifier: MIT
// olmix.dll as a host application uses it: loaded at run time, each export
// looked up by name and by ordinal, and each operation called through its
// ordinal with the calling convention and the arguments of its prototype,
// against the link double that the DLL imports LinkSend and LinkReceive from.
#include <windows.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "olmix_def.h"
#include "support.h"

#if defined(_WIN32) && !defined(_WIN64)
// Pushes `count` 32-bit arguments right to left, calls `entry` and returns
// how far the stack pointer stands from where it stood before the pushes:
// 0 when the callee removed exactly its arguments, as stdcall requires.
extern "C" int32_t olmix_stack_moved_by_call(FARPROC entry, const uintptr_t* arguments, size_t count, uint32_t* result);
__asm__(
    ".text\n"
    ".globl _olmix_stack_moved_by_call\n"
    "_olmix_stack_moved_by_call:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl %ebx\n"
    "    movl 12(%ebp), %esi\n"
    "    movl 16(%ebp), %ecx\n"
    "    movl %esp, %edi\n"
    "1:  jecxz 2f\n"
    "    pushl -4(%esi,%ecx,4)\n"
    "    decl %ecx\n"
    "    jmp 1b\n"
    "2:  call *8(%ebp)\n"
    "    movl 20(%ebp), %ecx\n"
    "    movl %eax, (%ecx)\n"
    "    movl %esp, %eax\n"
    "    subl %edi, %eax\n"
    "    movl %edi, %esp\n"
    "    popl %ebx\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebp\n"
    "    ret\n");
#endif

namespace {

// One export of an operation, classic or session, at its ordinal.
struct OperationRow {
    unsigned ordinal;
    const char* name;
    const char* arguments;
    uint8_t requestCode;
    uint16_t objectCode;
    bool pairStatus;
};

// What each operation's exports send and how they are called, in the order
// of olmix.def (olmix_def.h), which gives their names and ordinals.
// How an operation's prototype lists its arguments, one letter each:
// L link, S session, O object code, I index (or selector, or first value), C count,
// V a value, P the address of the caller's records or list, T a text, M mode.
struct OperationShape {
    const char* name;
    const char* arguments;  // of the classic export
    uint8_t requestCode;
    uint16_t objectCode;
    bool pairStatus;
};

// Names the row in test output.
void PrintTo(const OperationRow& row, std::ostream* out) { *out << row.name << " @" << row.ordinal; }

constexpr uint8_t R = 0x38, W = 0x39;
constexpr uint16_t kCallersObject = 40;

constexpr OperationShape kShapes[] = {
    {"ReadOjectList", "LOICPPM", R, kCallersObject, true},
    {"OLMIX_ReadExxxxx", "LICPPM", R, 15, true},
    {"OLMIX_ReadLxxx", "LICPPM", R, 2, true},
    {"OLMIX_DialWithModes", "LTM", W, 20, true},
    {"OLMIX_DialWithModes_2", "LTM", W, 29, true},
    {"OLMIX_Equiv_Address", "LIPM", R, 1, false},
    {"OLMIX_Program_Loop", "LICPM", R, 3, false},
    {"OLMIX_Program_Tree", "LICPM", R, 4, false},
    {"OLMIX_Function_G", "LICPM", R, 5, false},
    {"OLMIX_Function_M", "LICPM", R, 6, false},
    {"OLMIX_Position_OPOM", "LIPMO", R, kCallersObject, false},
    {"OLMIX_Position_OP", "LIPM", R, 17, false},
    {"OLMIX_Position_OM", "LIPM", R, 18, false},
    {"OLMIX_End_Block", "LIPM", R, 7, false},
    {"OLMIX_Circle", "LIPM", R, 8, false},
    {"OLMIX_Tool_Direction", "LIPM", R, 9, false},
    {"OLMIX_Spindle", "LIPM", R, 10, false},
    {"OLMIX_Acc_Modulation", "LIPM", R, 11, false},
    {"OLMIX_Angular_Shift", "LIPM", R, 12, false},
    {"OLMIX_Mark", "LIPM", R, 13, false},
    {"OLMIX_Mirror", "LIPM", R, 14, false},
    {"OLMIX_Current_Block", "LICPM", R, 25, false},
    {"OLMIX_Physical_Axes", "LIPM", R, 26, false},
    {"OLMIX_CN_Name", "LPM", R, 24, false},
    {"OLMIX_Comment", "LIPM", R, 28, false},
    {"OLMIX_ISO_Rename", "LCVVTM", W, 27, true},
    {"OLMIX_CNC_Rename", "LTM", W, 24, true},
    {"OLMIX_Dupl_Axes", "LICPPM", R, 19, false},
    {"OLMIX_CNC_System", "LPM", R, 2, false},
    {"OLMIX_WriteE5E6", "LIVVVM", W, 15, true},
    {"OLMIX_AxesData3", "LIPM", R, 34, true},
    {"OLMIX_Current_Line", "LICPM", R, 36, false},
    {"OLMIX_WriteBloc2", "LVVVT", W, 37, false},
    {"_OLMIX_Mirror2@16", "LIPM", R, 35, false},
};

static_assert(olmix_def::follows_the_operations(kShapes, &OperationShape::name, &olmix_def::Operation::name),
              "one shape for each operation of olmix.def, in its order");

constexpr uint32_t kLink = 0x4C4E4B31;
constexpr unsigned kSessionSize = 35, kSessionInit = 36;

// Both exports of every operation: the classic one, then the session one
// with the session in the link's place.
std::vector<OperationRow> every_operation_row() {
    static std::deque<std::string> sessionArguments;
    std::vector<OperationRow> classic, session;
    for (size_t i = 0; i < std::size(kShapes); ++i) {
        const OperationShape& shape = kShapes[i];
        const olmix_def::Operation& def = olmix_def::kOperations[i];
        classic.push_back(
            {def.ordinal, def.name, shape.arguments, shape.requestCode, shape.objectCode, shape.pairStatus});
        sessionArguments.push_back(shape.arguments);
        sessionArguments.back()[0] = 'S';
        session.push_back({def.sessionOrdinal, def.session, sessionArguments.back().c_str(), shape.requestCode,
                           shape.objectCode, shape.pairStatus});
    }
    classic.insert(classic.end(), session.begin(), session.end());
    return classic;
}

// The session that the session rows are called on, bound to kLink.
alignas(8) uint8_t sessionMemory[16384];
uintptr_t session = 0;
constexpr size_t kMaxArguments = 8;

// Zeroed room for every operation's records and a one-entry list whose item
// count is 0, so no call meets an argument limit.
alignas(16) uint8_t records[4096];
const char kText[] = "G1";

struct Call {
    uintptr_t arguments[kMaxArguments];
    size_t count;
};

Call arguments_of(const OperationRow& row, uint32_t mode) {
    Call call{};
    for (const char* a = row.arguments; *a; ++a) {
        uintptr_t value = 0;
        switch (*a) {
        case 'L': value = kLink; break;
        case 'S': value = session; break;
        case 'O': value = kCallersObject; break;
        case 'I': value = 0x0102; break;
        case 'C': value = 1; break;
        case 'V': value = 0x11; break;
        case 'P': value = reinterpret_cast<uintptr_t>(records); break;
        case 'T': value = reinterpret_cast<uintptr_t>(kText); break;
        case 'M': value = mode; break;
        }
        call.arguments[call.count++] = value;
    }
    return call;
}

// A call through a pointer with exactly `sizeof...(I)` pointer-wide
// arguments and the header's calling convention.
template <size_t... I>
StatusWord call_with(FARPROC entry, const Call& call, std::index_sequence<I...>) {
    using Entry = StatusWord(OLMIX_CALL*)(decltype(static_cast<void>(I), uintptr_t{})...);
    const auto generic = reinterpret_cast<void (*)()>(entry);
    return reinterpret_cast<Entry>(generic)(call.arguments[I]...);
}

StatusWord call_entry(FARPROC entry, const Call& call) {
    switch (call.count) {
    case 3: return call_with(entry, call, std::make_index_sequence<3>{});
    case 4: return call_with(entry, call, std::make_index_sequence<4>{});
    case 5: return call_with(entry, call, std::make_index_sequence<5>{});
    case 6: return call_with(entry, call, std::make_index_sequence<6>{});
    case 7: return call_with(entry, call, std::make_index_sequence<7>{});
    }
    ADD_FAILURE() << "no caller for " << call.count << " arguments";
    return 0xFFFF;
}

class OlmixDll : public LinkTest {
protected:
    static void SetUpTestSuite() { dll = LoadLibraryA("olmix.dll"); }
    static void TearDownTestSuite() {
        if (dll) FreeLibrary(dll);
        dll = nullptr;
    }
    void SetUp() override {
        LinkTest::SetUp();
        ASSERT_NE(dll, nullptr) << "LoadLibrary(olmix.dll) failed: " << GetLastError();
        std::memset(records, 0, sizeof records);
        // Through the ordinals, as a host that links by ordinal finds them.
        using SessionSize = uint32_t(OLMIX_CALL*)();
        using SessionInit = OlmixSession*(OLMIX_CALL*)(void*, uint32_t, LinkHandle);
        const auto size = reinterpret_cast<SessionSize>(
            reinterpret_cast<void (*)()>(GetProcAddress(dll, MAKEINTRESOURCEA(kSessionSize))));
        const auto init = reinterpret_cast<SessionInit>(
            reinterpret_cast<void (*)()>(GetProcAddress(dll, MAKEINTRESOURCEA(kSessionInit))));
        ASSERT_NE(size, nullptr);
        ASSERT_NE(init, nullptr);
        ASSERT_LE(size(), sizeof sessionMemory);
        session = reinterpret_cast<uintptr_t>(init(sessionMemory, size(), kLink));
        ASSERT_EQ(session, reinterpret_cast<uintptr_t>(sessionMemory));
    }
    static HMODULE dll;
};
HMODULE OlmixDll::dll = nullptr;

TEST_F(OlmixDll, EveryLineOfTheDefFileResolvesByNameAndByOrdinalToOneAddress) {
    for (const olmix_def::Export& e : olmix_def::kExports) {
        const FARPROC byName = GetProcAddress(dll, e.name);
        const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_NE(byOrdinal, nullptr) << e.name << " @" << e.ordinal;
        EXPECT_EQ(byName, byOrdinal) << e.name << " @" << e.ordinal;
    }
}

TEST_F(OlmixDll, VersionAndStatusNamesAnswerAtOrdinals72And71) {
    using Version = const char*(OLMIX_CALL*)(void);
    using StatusName = uint32_t(OLMIX_CALL*)(uint32_t, char*, uint32_t);
    // Through a generic function type, as the operations' calls go.
    const auto version =
        reinterpret_cast<Version>(reinterpret_cast<void (*)()>(GetProcAddress(dll, MAKEINTRESOURCEA(72))));
    const auto statusName =
        reinterpret_cast<StatusName>(reinterpret_cast<void (*)()>(GetProcAddress(dll, MAKEINTRESOURCEA(71))));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(statusName, nullptr);
    EXPECT_STREQ(version(), OLMIX_PROJECT_VERSION);
    char text[OLMIX_STATUS_NAME_SIZE];
    const std::string expected = "controller status 259 (high 1, low 3)";
    EXPECT_EQ(statusName(0x0103, text, sizeof text), expected.size());
    EXPECT_EQ(std::string(text), expected);
}

class OlmixDllOrdinal : public OlmixDll, public ::testing::WithParamInterface<OperationRow> {
protected:
    FARPROC entry() const { return GetProcAddress(dll, MAKEINTRESOURCEA(GetParam().ordinal)); }
    uint8_t expected_reply_code() const { return static_cast<uint8_t>(GetParam().requestCode + 0x30); }
    StatusWord controller_status() const { return GetParam().pairStatus ? 0x4321 : 0x21; }
    bool has_mode() const { return std::strchr(GetParam().arguments, 'M') != nullptr; }

    void expect_one_send_of_its_request() const {
        ASSERT_EQ(link_double_send_count(), 1u);
        uint32_t link = 0;
        Bytes request(1024);
        request.resize(link_double_request(0, request.data(), request.size(), &link));
        ASSERT_GE(request.size(), 18u);
        EXPECT_EQ(link, kLink);
        EXPECT_EQ(request[4], GetParam().requestCode);
        EXPECT_EQ(u16_at(request, 11), GetParam().objectCode);
    }
    void expect_one_receive() const {
        ASSERT_EQ(link_double_receive_count(), 1u);
        EXPECT_EQ(link_double_receive(0).link, kLink);
        EXPECT_EQ(link_double_receive(0).expectedReplyCode, expected_reply_code());
    }
};

TEST_P(OlmixDllOrdinal, SendsAndReceivesThroughItsOrdinal) {
    const OperationRow& row = GetParam();
    const FARPROC byOrdinal = entry();
    ASSERT_NE(byOrdinal, nullptr);
    EXPECT_EQ(GetProcAddress(dll, row.name), byOrdinal);
    if (has_mode()) {
        // Mode 1 in the mode's place: a send and nothing else.
        EXPECT_EQ(call_entry(byOrdinal, arguments_of(row, 1)), 0);
        expect_one_send_of_its_request();
        EXPECT_EQ(link_double_receive_count(), 0u);
        // Mode 2: the reply alone, in the operation's success form.
        script_reply(reply_image(expected_reply_code(), 0x43, 0x21));
        EXPECT_EQ(call_entry(byOrdinal, arguments_of(row, 2)), controller_status());
        EXPECT_EQ(link_double_send_count(), 1u);
        expect_one_receive();
    } else {
        script_reply(reply_image(expected_reply_code(), 0x43, 0x21));
        EXPECT_EQ(call_entry(byOrdinal, arguments_of(row, 0)), controller_status());
        expect_one_send_of_its_request();
        expect_one_receive();
    }
}

#if defined(_WIN32) && !defined(_WIN64)
TEST_P(OlmixDllOrdinal, RemovesExactlyItsArgumentsFromTheStack) {
    const FARPROC byOrdinal = entry();
    ASSERT_NE(byOrdinal, nullptr);
    const uint32_t mode = has_mode() ? 1 : 0;
    if (!has_mode()) script_reply(reply_image(expected_reply_code(), 0x43, 0x21));
    const Call call = arguments_of(GetParam(), mode);
    uint32_t result = 0xFFFFFFFF;
    EXPECT_EQ(olmix_stack_moved_by_call(byOrdinal, call.arguments, call.count, &result), 0)
        << GetParam().name << " takes " << call.count * 4 << " bytes";
    EXPECT_EQ(static_cast<StatusWord>(result), has_mode() ? 0 : controller_status());
    EXPECT_EQ(link_double_send_count(), 1u);
}
#endif

std::string row_name(const ::testing::TestParamInfo<OperationRow>& info) {
    std::string name = std::to_string(info.param.ordinal) + "_";
    for (const char* c = info.param.name; *c; ++c) name += (std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Operations, OlmixDllOrdinal, ::testing::ValuesIn(every_operation_row()), row_name);

}  // namespace
