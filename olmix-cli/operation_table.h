// SPDX-License-Identifier: MIT
// The one table that describes every exported operation for the command:
// its name, its arguments in prototype order, what it copies back and how
// much of that to print, and what its status word can mean. A generic runner
// turns a table row and the command line into one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "olmix/olmix.h"
#include "olmix_def.h"

namespace olmix::tool {

// What fills one C argument behind `link`.
enum class ParamKind : uint8_t {
    Number,     // a command-line number
    Mode,       // --mode, 0 unless given
    ListCount,  // the number of ObjectRef entries on the command line
    List,       // the ObjectRef entries: every remaining argument, REF1,REF2,ITEMCOUNT
    Text,       // a command-line text, passed as given
    Output,     // the caller's area that the reply is copied into
};

struct Param {
    ParamKind kind;
    const char* name;
    uint8_t bits;  // Number: how many low bits the operation uses
    const char* help;
};

// One argument's C type, deduced from the prototype so that the table cannot
// disagree with the header.
enum class CType : uint8_t {
    Number,
    Text,
    List,
    U8,
    U16,
    U32,
    TaggedValue,
    TaggedTriple,
    CurrentLine,
    ProgramLoop,
    ProgramTree,
    FunctionG,
    FunctionM,
    CurrentBlock,
    Comment,
    DuplAxes,
    Unknown,
};

// How the command shows what an operation copied back.
enum class RecordKind : uint8_t {
    Byte,     // one number per byte
    Word,     // one number per 16-bit word
    Value32,  // one number per 32-bit value
    Bytes,    // one field of `size` bytes, in hex
    TaggedValue,
    TaggedTriple,
    CurrentLine,
    ProgramLoop,
    ProgramTree,
    FunctionG,
    FunctionM,
    CurrentBlock,  // textCount bytes of text
    Comment,       // textCount bytes of text
    DuplAxes,
    ControllerName,  // nine bytes: a count byte and up to 8 characters
    SystemWords,     // word 0 counts the words behind it
};

// How many records are printed.
enum class Count : uint8_t {
    One,          // a single record
    Fixed,        // `size` records, as many as the operation always writes
    Entries,      // min(low 16 bits of the entry-count argument, 8), as many as the operation copies
    ValuesAsked,  // the item counts of the list added up, at most 28: the reply's own
                  // number of values is not visible to a caller
};

struct OutputSpec {
    const char* name = nullptr;  // nullptr: the operation copies nothing back
    RecordKind kind = RecordKind::Byte;
    Count count = Count::One;
    uint8_t size = 0;                  // Fixed: records; Bytes: bytes
    const char* countParam = nullptr;  // Entries: the param that holds the entry count
};

// The caller's area that every operation's output lands in: room for the
// largest that any operation may write.
inline constexpr size_t kAreaBytes = 4096;

constexpr size_t record_bytes(RecordKind kind) {
    switch (kind) {
    case RecordKind::Byte:
    case RecordKind::Bytes: return 1;
    case RecordKind::Word: return 2;
    case RecordKind::Value32: return 4;
    case RecordKind::TaggedValue: return sizeof(TaggedValue);
    case RecordKind::TaggedTriple: return sizeof(TaggedTriple);
    case RecordKind::CurrentLine: return sizeof(CurrentLineRecord);
    case RecordKind::ProgramLoop: return sizeof(ProgramLoopEntry);
    case RecordKind::ProgramTree: return sizeof(ProgramTreeEntry);
    case RecordKind::FunctionG: return sizeof(FunctionGEntry);
    case RecordKind::FunctionM: return sizeof(FunctionMEntry);
    case RecordKind::CurrentBlock: return sizeof(CurrentBlockRecord);
    case RecordKind::Comment: return sizeof(CommentRecord);
    case RecordKind::DuplAxes: return sizeof(DuplAxesRecord);
    case RecordKind::ControllerName: return OLMIX_CN_NAME_BYTES;
    case RecordKind::SystemWords: return 2 * OLMIX_CNC_SYSTEM_MAX_WORDS;
    }
    return 0;
}

// The most bytes that the operation may write into the caller's area.
constexpr size_t area_bytes(const OutputSpec& out) {
    if (!out.name) return 0;
    size_t records = 1;
    switch (out.count) {
    case Count::One: records = out.kind == RecordKind::Bytes ? out.size : 1; break;
    case Count::Fixed: records = out.size; break;
    case Count::Entries: records = OLMIX_MAX_COUNTED_ENTRIES; break;
    case Count::ValuesAsked: records = OLMIX_MAX_LIST_VALUES; break;
    }
    return records * record_bytes(out.kind);
}

enum class Limit : uint8_t { None, List, Text };
enum class Form : uint8_t { ByteStatus, PairStatus };

// The value behind one C argument; the invoker picks the member that the
// argument's type calls for.
struct Slot {
    uint32_t number = 0;
    const char* text = nullptr;
    const ObjectRef* list = nullptr;
    void* area = nullptr;
};

inline constexpr size_t kMaxParams = 7;

struct Signature {
    uint8_t arity = 0;
    CType types[kMaxParams] = {};
};

struct OperationSpec {
    const char* name;  // the C function (OLMIX_Mirror2 is exported as _OLMIX_Mirror2@16 on Windows)
    const char* summary;
    StatusWord (*invoke)(OlmixSession*, const Slot*);  // the operation on a session
    Signature signature;
    Param params[kMaxParams];
    uint8_t paramCount;
    OutputSpec output;
    Form form;
    uint8_t expectedReplyCode;
    Limit limit;
    uint8_t textLimit;  // Limit::Text: the longest text accepted

    std::span<const Param> parameters() const { return {params, paramCount}; }
    bool has_mode() const;
};

// In the order of olmix.def, which the table is checked against.
std::span<const OperationSpec> operations();

// The operation's line of olmix.def: its export and its session export, at
// their ordinals.
const olmix_def::Operation& def_entry(const OperationSpec& op);

// Accepts the export name, `_OLMIX_Mirror2@16`, and any name without its
// OLMIX_ prefix, in any case. nullptr: no such operation.
const OperationSpec* find_operation(std::string_view name);

// ---- deducing the signature and calling through it ----------------------

template <class T>
constexpr CType ctype_of() {
    if constexpr (std::is_same_v<T, uint32_t>)
        return CType::Number;
    else if constexpr (std::is_same_v<T, const char*>)
        return CType::Text;
    else if constexpr (std::is_same_v<T, const ObjectRef*>)
        return CType::List;
    else if constexpr (std::is_same_v<T, uint8_t*>)
        return CType::U8;
    else if constexpr (std::is_same_v<T, uint16_t*>)
        return CType::U16;
    else if constexpr (std::is_same_v<T, uint32_t*>)
        return CType::U32;
    else if constexpr (std::is_same_v<T, TaggedValue*>)
        return CType::TaggedValue;
    else if constexpr (std::is_same_v<T, TaggedTriple*>)
        return CType::TaggedTriple;
    else if constexpr (std::is_same_v<T, CurrentLineRecord*>)
        return CType::CurrentLine;
    else if constexpr (std::is_same_v<T, ProgramLoopEntry*>)
        return CType::ProgramLoop;
    else if constexpr (std::is_same_v<T, ProgramTreeEntry*>)
        return CType::ProgramTree;
    else if constexpr (std::is_same_v<T, FunctionGEntry*>)
        return CType::FunctionG;
    else if constexpr (std::is_same_v<T, FunctionMEntry*>)
        return CType::FunctionM;
    else if constexpr (std::is_same_v<T, CurrentBlockRecord*>)
        return CType::CurrentBlock;
    else if constexpr (std::is_same_v<T, CommentRecord*>)
        return CType::Comment;
    else if constexpr (std::is_same_v<T, DuplAxesRecord*>)
        return CType::DuplAxes;
    else
        return CType::Unknown;
}

template <class T>
T slot_as(const Slot& s) {
    if constexpr (std::is_same_v<T, uint32_t>)
        return s.number;
    else if constexpr (std::is_same_v<T, const char*>)
        return s.text;
    else if constexpr (std::is_same_v<T, const ObjectRef*>)
        return s.list;
    else
        return static_cast<T>(s.area);
}

template <class... A>
constexpr Signature signature_of(StatusWord(OLMIX_CALL*)(OlmixSession*, A...)) {
    static_assert(sizeof...(A) <= kMaxParams);
    return Signature{static_cast<uint8_t>(sizeof...(A)), {ctype_of<A>()...}};
}

template <class... A>
StatusWord call_with(StatusWord(OLMIX_CALL* f)(OlmixSession*, A...), OlmixSession* session, const Slot* slots) {
    return [&]<size_t... I>(std::index_sequence<I...>) { return f(session, slot_as<A>(slots[I])...); }
    (std::index_sequence_for<A...>{});
}

template <auto F>
StatusWord invoke(OlmixSession* session, const Slot* slots) {
    return call_with(F, session, slots);
}

}  // namespace olmix::tool
