// SPDX-License-Identifier: MIT
// Every exported operation as one row: how to call it from one common set of
// arguments, how much of the caller's memory it may write, and the values of
// its exchange. Lets a test or a fuzz target drive all 34 alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "olmix/olmix.h"

namespace every_operation {

// The arguments of a call by their role; each operation takes those it has.
struct Arguments {
    uint32_t objectCode = 0;  // ReadOjectList, OLMIX_Position_OPOM
    uint32_t index = 0;       // index; the comment's selector; the ISO rename's countValue
    uint32_t count = 0;       // list entries, entryCount, count
    uint32_t value1 = 0;      // ref1, firstValue, longValue
    uint32_t value2 = 0;      // ref2, secondValue, firstWord
    uint32_t value3 = 0;      // newValue, secondWord
    uint32_t mode = 0;
    const ObjectRef* list = nullptr;
    const char* text = "";
};

// Whose buffers a call uses. Calls that use the same lasting buffers must not
// overlap; calls that build their messages in their own storage may.
enum class Buffers { Own, ObjectList, Position, Call };

enum class Copy { ThenCheck, AfterCheck, Nothing };

// The argument limit that an operation tests before it calls the link library.
enum class Limit { None, ListEntries, ItemCounts, TextLength };

struct Row {
    const char* name;
    Buffers buffers;
    bool write;  // a write request, answered by 0x69; otherwise a read, by 0x68
    bool pairStatus;
    Copy copy;
    bool hasMode;
    Limit limit;
    uint16_t capacity;
    // The caller's memory that the operation may write for these arguments.
    size_t (*recordBytes)(const Arguments&);
    StatusWord (*call)(LinkHandle, const Arguments&, void* records);
};

// The room a list call needs; a count over the limit is refused unread.
constexpr size_t list_entries(uint32_t count) {
    const auto n = static_cast<uint16_t>(count);
    return n <= OLMIX_MAX_LIST_ENTRIES ? n : 0;
}

constexpr size_t counted_entries(uint32_t entryCount) {
    return std::min<size_t>(static_cast<uint16_t>(entryCount), OLMIX_MAX_COUNTED_ENTRIES);
}

template <size_t N>
constexpr size_t fixed_bytes(const Arguments&) {
    return N;
}

template <class T>
T* as(void* records) {
    return static_cast<T*>(records);
}

// clang-format off
inline constexpr Row kRows[] = {
    {"ReadOjectList", Buffers::ObjectList, false, true, Copy::AfterCheck, true, Limit::ListEntries, 124,
     fixed_bytes<OLMIX_MAX_LIST_VALUES * 4>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return ReadOjectList(l, a.objectCode, a.index, a.count, a.list, as<uint32_t>(r), a.mode); }},
    {"OLMIX_ReadExxxxx", Buffers::ObjectList, false, true, Copy::AfterCheck, true, Limit::ListEntries, 124,
     fixed_bytes<OLMIX_MAX_LIST_VALUES * 4>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_ReadExxxxx(l, a.index, a.count, a.list, as<uint32_t>(r), a.mode); }},
    {"OLMIX_ReadLxxx", Buffers::ObjectList, false, true, Copy::AfterCheck, true, Limit::ListEntries, 124,
     fixed_bytes<OLMIX_MAX_LIST_VALUES * 4>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_ReadLxxx(l, a.index, a.count, a.list, as<uint32_t>(r), a.mode); }},
    {"OLMIX_DialWithModes", Buffers::Call, true, true, Copy::Nothing, true, Limit::TextLength, 9, fixed_bytes<0>,
     [](LinkHandle l, const Arguments& a, void*) { return OLMIX_DialWithModes(l, a.text, a.mode); }},
    {"OLMIX_DialWithModes_2", Buffers::Call, true, true, Copy::Nothing, true, Limit::TextLength, 9, fixed_bytes<0>,
     [](LinkHandle l, const Arguments& a, void*) { return OLMIX_DialWithModes_2(l, a.text, a.mode); }},
    {"OLMIX_Equiv_Address", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_EQUIV_ADDRESS_BYTES>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Equiv_Address(l, a.index, as<uint8_t>(r), a.mode); }},
    {"OLMIX_Program_Loop", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     [](const Arguments& a) { return counted_entries(a.count) * sizeof(ProgramLoopEntry); },
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Program_Loop(l, a.index, a.count, as<ProgramLoopEntry>(r), a.mode); }},
    {"OLMIX_Program_Tree", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     [](const Arguments& a) { return counted_entries(a.count) * sizeof(ProgramTreeEntry); },
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Program_Tree(l, a.index, a.count, as<ProgramTreeEntry>(r), a.mode); }},
    {"OLMIX_Function_G", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     [](const Arguments& a) { return counted_entries(a.count) * sizeof(FunctionGEntry); },
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Function_G(l, a.index, a.count, as<FunctionGEntry>(r), a.mode); }},
    {"OLMIX_Function_M", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     [](const Arguments& a) { return counted_entries(a.count) * sizeof(FunctionMEntry); },
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Function_M(l, a.index, a.count, as<FunctionMEntry>(r), a.mode); }},
    {"OLMIX_Position_OPOM", Buffers::Position, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<9 * sizeof(TaggedTriple)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Position_OPOM(l, a.index, as<TaggedTriple>(r), a.mode, a.objectCode); }},
    {"OLMIX_Position_OP", Buffers::Position, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<9 * sizeof(TaggedTriple)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Position_OP(l, a.index, as<TaggedTriple>(r), a.mode); }},
    {"OLMIX_Position_OM", Buffers::Position, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<9 * sizeof(TaggedTriple)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Position_OM(l, a.index, as<TaggedTriple>(r), a.mode); }},
    {"OLMIX_End_Block", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<9 * sizeof(TaggedValue)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_End_Block(l, a.index, as<TaggedValue>(r), a.mode); }},
    {"OLMIX_Circle", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<4 * sizeof(TaggedValue)>,
     [](LinkHandle l, const Arguments& a, void* r) { return OLMIX_Circle(l, a.index, as<TaggedValue>(r), a.mode); }},
    {"OLMIX_Tool_Direction", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<3 * sizeof(TaggedValue)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Tool_Direction(l, a.index, as<TaggedValue>(r), a.mode); }},
    {"OLMIX_Spindle", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<4 * sizeof(TaggedValue)>,
     [](LinkHandle l, const Arguments& a, void* r) { return OLMIX_Spindle(l, a.index, as<TaggedValue>(r), a.mode); }},
    {"OLMIX_Acc_Modulation", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124, fixed_bytes<1>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Acc_Modulation(l, a.index, as<uint8_t>(r), a.mode); }},
    {"OLMIX_Angular_Shift", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<sizeof(TaggedValue)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Angular_Shift(l, a.index, as<TaggedValue>(r), a.mode); }},
    {"OLMIX_Mark", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_MARK_WORDS * 2>,
     [](LinkHandle l, const Arguments& a, void* r) { return OLMIX_Mark(l, a.index, as<uint16_t>(r), a.mode); }},
    {"OLMIX_Mirror", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124, fixed_bytes<1>,
     [](LinkHandle l, const Arguments& a, void* r) { return OLMIX_Mirror(l, a.index, as<uint8_t>(r), a.mode); }},
    {"OLMIX_Current_Block", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<sizeof(CurrentBlockRecord)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Current_Block(l, a.index, a.count, as<CurrentBlockRecord>(r), a.mode); }},
    {"OLMIX_Physical_Axes", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_PHYSICAL_AXES_BYTES>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Physical_Axes(l, a.index, as<uint8_t>(r), a.mode); }},
    {"OLMIX_CN_Name", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_CN_NAME_BYTES>,
     [](LinkHandle l, const Arguments& a, void* r) { return OLMIX_CN_Name(l, as<uint8_t>(r), a.mode); }},
    {"OLMIX_Comment", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<sizeof(CommentRecord)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Comment(l, a.index, as<CommentRecord>(r), a.mode); }},
    {"OLMIX_ISO_Rename", Buffers::Call, true, true, Copy::Nothing, true, Limit::TextLength, 9, fixed_bytes<0>,
     [](LinkHandle l, const Arguments& a, void*) {
         return OLMIX_ISO_Rename(l, a.index, a.value1, a.value2, a.text, a.mode); }},
    {"OLMIX_CNC_Rename", Buffers::Call, true, true, Copy::Nothing, true, Limit::TextLength, 9, fixed_bytes<0>,
     [](LinkHandle l, const Arguments& a, void*) { return OLMIX_CNC_Rename(l, a.text, a.mode); }},
    {"OLMIX_Dupl_Axes", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::ItemCounts, 121,
     fixed_bytes<OLMIX_DUPL_AXES_RECORDS * sizeof(DuplAxesRecord)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Dupl_Axes(l, a.index, a.count, a.list, as<DuplAxesRecord>(r), a.mode); }},
    {"OLMIX_CNC_System", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<OLMIX_CNC_SYSTEM_MAX_WORDS * 2>,
     [](LinkHandle l, const Arguments& a, void* r) { return OLMIX_CNC_System(l, as<uint16_t>(r), a.mode); }},
    {"OLMIX_WriteE5E6", Buffers::Own, true, true, Copy::Nothing, true, Limit::None, 124, fixed_bytes<0>,
     [](LinkHandle l, const Arguments& a, void*) {
         return OLMIX_WriteE5E6(l, a.index, a.value1, a.value2, a.value3, a.mode); }},
    {"OLMIX_AxesData3", Buffers::Own, false, true, Copy::ThenCheck, true, Limit::None, 124, fixed_bytes<2>,
     [](LinkHandle l, const Arguments& a, void* r) { return OLMIX_AxesData3(l, a.index, as<uint16_t>(r), a.mode); }},
    {"OLMIX_Current_Line", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124,
     fixed_bytes<sizeof(CurrentLineRecord)>,
     [](LinkHandle l, const Arguments& a, void* r) {
         return OLMIX_Current_Line(l, a.index, a.count, as<CurrentLineRecord>(r), a.mode); }},
    {"OLMIX_WriteBloc2", Buffers::Own, true, false, Copy::Nothing, false, Limit::TextLength, 124, fixed_bytes<0>,
     [](LinkHandle l, const Arguments& a, void*) {
         return OLMIX_WriteBloc2(l, a.value1, a.value2, a.value3, a.text); }},
    {"OLMIX_Mirror2", Buffers::Own, false, false, Copy::ThenCheck, true, Limit::None, 124, fixed_bytes<2>,
     [](LinkHandle l, const Arguments& a, void* r) { return OLMIX_Mirror2(l, a.index, as<uint16_t>(r), a.mode); }},
};
// clang-format on
static_assert(std::size(kRows) == 34, "one row for each export");

// Enough for what any operation writes, whatever its arguments.
constexpr size_t largest_records() {
    Arguments most;
    most.count = OLMIX_MAX_COUNTED_ENTRIES;
    size_t largest = 0;
    for (const Row& row : kRows) largest = std::max(largest, row.recordBytes(most));
    return largest;
}
inline constexpr size_t kLargestRecords = largest_records();

}  // namespace every_operation
