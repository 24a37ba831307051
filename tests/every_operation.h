// SPDX-License-Identifier: MIT
// Every exported operation as one row: how to call it from one common set of
// arguments, how much of the caller's memory it may write, and the values of
// its exchange, in the order of libolmix/exports/olmix.def. Lets a test or a
// fuzz target drive every operation alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "olmix/olmix.h"
#include "olmix_def.h"

namespace every_operation {

// The arguments of a call by their role; each operation takes those it has.
struct Arguments {
    // ReadOjectList takes it first, ahead of the index, while OLMIX_Position_OPOM takes it last,
    // after the mode; the other rows ignore it.
    uint32_t objectCode = 0;  // ReadOjectList, OLMIX_Position_OPOM
    uint32_t index = 0;       // index; the comment's selector; the ISO rename's countValue
    // For the list operations this must not promise more entries than `list` holds. For
    // Program_Loop, Program_Tree, Function_G and Function_M it also decides, through
    // counted_entries, how many records the caller must have room for.
    uint32_t count = 0;       // list entries, entryCount, count
    // value1 to value3 go to write requests alone: the ISO rename takes the first two,
    // OLMIX_WriteE5E6 and OLMIX_WriteBloc2 take all three.
    uint32_t value1 = 0;      // ref1, firstValue, longValue
    uint32_t value2 = 0;      // ref2, secondValue, firstWord
    uint32_t value3 = 0;      // newValue, secondWord
    // 0 sends and receives, 1 only sends, 2 only receives the reply to an earlier send. A split
    // exchange is therefore a call with 1 followed by a call with 2.
    uint32_t mode = 0;
    // Borrowed, so the entries must stay alive for as long as calls are made with these arguments.
    // The three object list reads and OLMIX_Dupl_Axes pass it on.
    const ObjectRef* list = nullptr;
    // Borrowed like `list`, and passed on without a length, so the operation has only the bytes
    // themselves to tell where the text ends.
    const char* text = "";
};

// Whose buffers a call uses. Calls that use the same lasting buffers must not
// overlap; calls that build their messages in their own storage may.
enum class Buffers { Own, ObjectList, Position, Call };

// How copying the reply into the caller's records stands to checking it. ThenCheck copies first,
// so a test must allow for records changed by a reply that is then refused; AfterCheck, used by
// the three object list reads, leaves them alone in that case. Nothing belongs to the write
// requests, whose recordBytes is 0.
enum class Copy { ThenCheck, AfterCheck, Nothing };

// The argument limit that an operation tests before it calls the link library.
enum class Limit { None, ListEntries, ItemCounts, TextLength };

// An aggregate filled by position in kRows, so a member added or moved here has to be added or
// moved in each row too. The three function pointers take lambdas without captures, which is why
// whatever a call needs must arrive through Arguments or `records`.
struct Row {
    // Spelled exactly as the export is, ReadOjectList included, because the static_assert below
    // the table checks this member against olmix.def.
    const char* name;
    // Rows with the same shared kind, such as the three Position reads, use one buffer between
    // them and so must not overlap on one session. Rows marked Call have no lasting request, so
    // the session test skips them when it looks for the request inside the session's memory.
    Buffers buffers;
    bool write;  // a write request, answered by 0x69; otherwise a read, by 0x68
    // Cannot be derived from `write`: OLMIX_AxesData3 is a read that has it, and OLMIX_WriteBloc2
    // is a write that does not.
    bool pairStatus;
    Copy copy;
    // False only for OLMIX_WriteBloc2, which ignores Arguments::mode and goes through the whole
    // exchange in one call. A test must therefore have a reply ready for it even when the mode is
    // 1.
    bool hasMode;
    // Names the kind of limit only; the bound itself is not in the row. A test that wants a
    // refusal uses this to know which argument to make too large.
    Limit limit;
    // Bytes of the whole reply, the 9 before its data included: 124 leaves 115 data bytes, 121
    // leaves 112, and the 9 of a write such as OLMIX_CNC_Rename leaves none. It must not be below
    // 9, since the session test subtracts 9u from it and the unsigned result would wrap.
    uint16_t capacity;
    // The caller's memory that the operation may write for these arguments.
    size_t (*recordBytes)(const Arguments&);
    // The classic export, and the session export of the same operation.
    StatusWord (*call)(LinkHandle, const Arguments&, void* records);
    // Takes no link, because the session was given its own at OLMIX_SessionInit. CALLS builds both
    // forms from one argument list, so the two cannot drift apart.
    StatusWord (*sessionCall)(OlmixSession*, const Arguments&, void* records);
};

// The room a list call needs; a count over the limit is refused unread.
constexpr size_t list_entries(uint32_t count) {
    // Only the low 16 bits count: 65537 is taken as 1 entry, and 65536 as 0.
    const auto n = static_cast<uint16_t>(count);
    // Over the limit the answer is 0 and not the limit, as no entry of a refused list is read.
    return n <= OLMIX_MAX_LIST_ENTRIES ? n : 0;
}

// Room for the records of a counted read. Unlike list_entries it clamps: one entry over the limit
// still gives the full limit. The count is cut to 16 bits first, so 65536 gives 0 and a larger
// argument can mean less room.
constexpr size_t counted_entries(uint32_t entryCount) {
    // The explicit size_t is needed because std::min cannot deduce one type from two arguments of
    // different types.
    return std::min<size_t>(static_cast<uint16_t>(entryCount), OLMIX_MAX_COUNTED_ENTRIES);
}

// The size is a template argument and the parameter goes unused, so that each instance has the
// signature of Row::recordBytes and can stand in the table directly.
template <size_t N>
constexpr size_t fixed_bytes(const Arguments&) {
    return N;
}

// Gives the untyped record memory the pointer type that an operation expects. The cast checks
// nothing: the caller must supply memory aligned for T and at least recordBytes long, which is why
// the session test aligns its array to 16.
template <class T>
T* as(void* records) {
    return static_cast<T*>(records);
}

// The two calling forms of one operation, from the same arguments.
#define CALLS(classic, session, ...)                                                         \
    [](LinkHandle l, [[maybe_unused]] const Arguments& a, [[maybe_unused]] void* r) {        \
        return classic(l, __VA_ARGS__);                                                      \
    },                                                                                       \
        [](OlmixSession* s, [[maybe_unused]] const Arguments& a, [[maybe_unused]] void* r) { \
            return session(s, __VA_ARGS__);                                                  \
        }

// clang-format off
inline constexpr Row kRows[] = {
    {"ReadOjectList", Buffers::ObjectList, false, true, Copy::AfterCheck, true, Limit::ListEntries, 124,
     fixed_bytes<OLMIX_MAX_LIST_VALUES * 4>,
     CALLS(ReadOjectList, OLMIX_Session_ReadOjectList, a.objectCode, a.index, a.count, a.list, as<uint32_t>(r), a.mode)},
    {"OLMIX_ReadExxxxx", Buffers::ObjectList, false, true, Copy::AfterCheck, true, Limit::ListEntries, 124,
     fixed_bytes<OLMIX_MAX_LIST_VALUES * 4>,
     CALLS(OLMIX_ReadExxxxx, OLMIX_Session_ReadExxxxx, a.index, a.count, a.list, as<uint32_t>(r), a.mode)},
    {"OLMIX_ReadLxxx", Buffers::ObjectList, false, true, Copy::AfterCheck, true, Limit::ListEntries, 124,
     fixed_bytes<OLMIX_MAX_LIST_VALUES * 4>,
     CALLS(OLMIX_ReadLxxx, OLMIX_Session_ReadLxxx, a.index, a.count, a.list, as<uint32_t>(r), a.mode)},
    {"OLMIX_DialWithModes", Buffers::Call, true, true, Copy::Nothing, true, Limit::TextLength, 9, fixed_bytes<0>,
     CALLS(OLMIX_DialWithModes, OLMIX_Session_DialWithModes, a.text, a.mode)},
    {"OLMIX_DialWithModes_2", Buffers::Call, true, true, Copy::Nothing, true, Limit::TextLength, 9, fixed_bytes<0>,
     CALLS(OLMIX_DialWithModes_2, OLMIX_Session_DialWithModes_2, a.text, a.mode)},
    {"OLMIX_Equiv_Address", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_EQUIV_ADDRESS_BYTES>,
     CALLS(OLMIX_Equiv_Address, OLMIX_Session_Equiv_Address, a.index, as<uint8_t>(r), a.mode)},
    {"OLMIX_Program_Loop", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     [](const Arguments& a) { return counted_entries(a.count) * sizeof(ProgramLoopEntry); },
     CALLS(OLMIX_Program_Loop, OLMIX_Session_Program_Loop, a.index, a.count, as<ProgramLoopEntry>(r), a.mode)},
    {"OLMIX_Program_Tree", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     [](const Arguments& a) { return counted_entries(a.count) * sizeof(ProgramTreeEntry); },
     CALLS(OLMIX_Program_Tree, OLMIX_Session_Program_Tree, a.index, a.count, as<ProgramTreeEntry>(r), a.mode)},
    {"OLMIX_Function_G", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     [](const Arguments& a) { return counted_entries(a.count) * sizeof(FunctionGEntry); },
     CALLS(OLMIX_Function_G, OLMIX_Session_Function_G, a.index, a.count, as<FunctionGEntry>(r), a.mode)},
    {"OLMIX_Function_M", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     [](const Arguments& a) { return counted_entries(a.count) * sizeof(FunctionMEntry); },
     CALLS(OLMIX_Function_M, OLMIX_Session_Function_M, a.index, a.count, as<FunctionMEntry>(r), a.mode)},
    {"OLMIX_Position_OPOM", Buffers::Position, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<9 * sizeof(TaggedTriple)>,
     CALLS(OLMIX_Position_OPOM, OLMIX_Session_Position_OPOM, a.index, as<TaggedTriple>(r), a.mode, a.objectCode)},
    {"OLMIX_Position_OP", Buffers::Position, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<9 * sizeof(TaggedTriple)>,
     CALLS(OLMIX_Position_OP, OLMIX_Session_Position_OP, a.index, as<TaggedTriple>(r), a.mode)},
    {"OLMIX_Position_OM", Buffers::Position, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<9 * sizeof(TaggedTriple)>,
     CALLS(OLMIX_Position_OM, OLMIX_Session_Position_OM, a.index, as<TaggedTriple>(r), a.mode)},
    {"OLMIX_End_Block", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<9 * sizeof(TaggedValue)>,
     CALLS(OLMIX_End_Block, OLMIX_Session_End_Block, a.index, as<TaggedValue>(r), a.mode)},
    {"OLMIX_Circle", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<4 * sizeof(TaggedValue)>,
     CALLS(OLMIX_Circle, OLMIX_Session_Circle, a.index, as<TaggedValue>(r), a.mode)},
    {"OLMIX_Tool_Direction", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<3 * sizeof(TaggedValue)>,
     CALLS(OLMIX_Tool_Direction, OLMIX_Session_Tool_Direction, a.index, as<TaggedValue>(r), a.mode)},
    {"OLMIX_Spindle", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<4 * sizeof(TaggedValue)>,
     CALLS(OLMIX_Spindle, OLMIX_Session_Spindle, a.index, as<TaggedValue>(r), a.mode)},
    {"OLMIX_Acc_Modulation", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124, fixed_bytes<1>,
     CALLS(OLMIX_Acc_Modulation, OLMIX_Session_Acc_Modulation, a.index, as<uint8_t>(r), a.mode)},
    {"OLMIX_Angular_Shift", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<sizeof(TaggedValue)>,
     CALLS(OLMIX_Angular_Shift, OLMIX_Session_Angular_Shift, a.index, as<TaggedValue>(r), a.mode)},
    {"OLMIX_Mark", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_MARK_WORDS * 2>,
     CALLS(OLMIX_Mark, OLMIX_Session_Mark, a.index, as<uint16_t>(r), a.mode)},
    {"OLMIX_Mirror", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124, fixed_bytes<1>,
     CALLS(OLMIX_Mirror, OLMIX_Session_Mirror, a.index, as<uint8_t>(r), a.mode)},
    {"OLMIX_Current_Block", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<sizeof(CurrentBlockRecord)>,
     CALLS(OLMIX_Current_Block, OLMIX_Session_Current_Block, a.index, a.count, as<CurrentBlockRecord>(r), a.mode)},
    {"OLMIX_Physical_Axes", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_PHYSICAL_AXES_BYTES>,
     CALLS(OLMIX_Physical_Axes, OLMIX_Session_Physical_Axes, a.index, as<uint8_t>(r), a.mode)},
    {"OLMIX_CN_Name", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_CN_NAME_BYTES>,
     CALLS(OLMIX_CN_Name, OLMIX_Session_CN_Name, as<uint8_t>(r), a.mode)},
    {"OLMIX_Comment", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<sizeof(CommentRecord)>,
     CALLS(OLMIX_Comment, OLMIX_Session_Comment, a.index, as<CommentRecord>(r), a.mode)},
    {"OLMIX_ISO_Rename", Buffers::Call, true, true, Copy::Nothing, true, Limit::TextLength, 9, fixed_bytes<0>,
     CALLS(OLMIX_ISO_Rename, OLMIX_Session_ISO_Rename, a.index, a.value1, a.value2, a.text, a.mode)},
    {"OLMIX_CNC_Rename", Buffers::Call, true, true, Copy::Nothing, true, Limit::TextLength, 9, fixed_bytes<0>,
     CALLS(OLMIX_CNC_Rename, OLMIX_Session_CNC_Rename, a.text, a.mode)},
    {"OLMIX_Dupl_Axes", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::ItemCounts, 121,
     fixed_bytes<OLMIX_DUPL_AXES_RECORDS * sizeof(DuplAxesRecord)>,
     CALLS(OLMIX_Dupl_Axes, OLMIX_Session_Dupl_Axes, a.index, a.count, a.list, as<DuplAxesRecord>(r), a.mode)},
    {"OLMIX_CNC_System", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_CNC_SYSTEM_MAX_WORDS * 2>,
     CALLS(OLMIX_CNC_System, OLMIX_Session_CNC_System, as<uint16_t>(r), a.mode)},
    {"OLMIX_WriteE5E6", Buffers::Own, true, true, Copy::Nothing, true, Limit::None, 124, fixed_bytes<0>,
     CALLS(OLMIX_WriteE5E6, OLMIX_Session_WriteE5E6, a.index, a.value1, a.value2, a.value3, a.mode)},
    {"OLMIX_AxesData3", Buffers::Own, false, true, Copy::ThenCheck, true, Limit::None, 124, fixed_bytes<2>,
     CALLS(OLMIX_AxesData3, OLMIX_Session_AxesData3, a.index, as<uint16_t>(r), a.mode)},
    {"OLMIX_Current_Line", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<sizeof(CurrentLineRecord)>,
     CALLS(OLMIX_Current_Line, OLMIX_Session_Current_Line, a.index, a.count, as<CurrentLineRecord>(r), a.mode)},
    {"OLMIX_WriteBloc2", Buffers::Own, true, false, Copy::Nothing, false, Limit::TextLength, 124, fixed_bytes<0>,
     CALLS(OLMIX_WriteBloc2, OLMIX_Session_WriteBloc2, a.value1, a.value2, a.value3, a.text)},
    {"OLMIX_Mirror2", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124, fixed_bytes<2>,
     CALLS(OLMIX_Mirror2, OLMIX_Session_Mirror2, a.index, as<uint16_t>(r), a.mode)},
};
// clang-format on
#undef CALLS
// Evaluated while compiling, so an operation added to olmix.def without a row at the same place
// here stops the build before any test runs.
static_assert(olmix_def::follows_the_operations(kRows, &Row::name),
              "one row for each operation of olmix.def, in its order");

// Enough for what any operation writes, whatever its arguments.
constexpr size_t largest_records() {
    Arguments most;
    // The count is the only argument that a recordBytes of the table looks at, and counted_entries
    // grows with it up to this limit, so this value gives each counted row its largest size. The
    // limit has to fit in 16 bits, or the cast there would cut it. A row whose size depends on
    // another argument would need that one set to its worst case here as well.
    most.count = OLMIX_MAX_COUNTED_ENTRIES;
    size_t largest = 0;
    // Runs during compilation, so each recordBytes must be usable in a constant expression; the
    // lambdas in the table are so without saying it.
    for (const Row& row : kRows) largest = std::max(largest, row.recordBytes(most));
    return largest;
}
// Being a constant, it can size a plain array, as the session test does with one buffer that
// serves whichever row it calls.
inline constexpr size_t kLargestRecords = largest_records();

}  // namespace every_operation
