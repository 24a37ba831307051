// SPDX-License-Identifier: MIT
#include "olmix-cli/records.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace olmix::tool {
namespace {

// Turns the raw bytes that an operation copied back into a tree of named values. output_value
// decides between one record and a list and steps through the area; record_value reads a single
// record according to the output's kind. Most structured kinds are first copied into their C
// struct, whose fields then become a group in a fixed order. Those field names matter beyond this
// code, because the renderers build their paths and keys from them.
template <class T>
T record_at(const unsigned char* p) {
    // The bytes are copied into a real T instead of casting the pointer, so p may have any
    // alignment, as it does when records of odd size follow one another.
    T r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

Value num(uint64_t n) { return Value::of_number(n); }

// The length is explicit, so a zero byte does not end the text. Bytes from 0x80 up become two-byte
// UTF-8 in of_controller_text.
Value text_of(const uint8_t* bytes, size_t n) {
    return Value::of_controller_text(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

Value record_value(const OutputSpec& out, const unsigned char* p) {
    switch (out.kind) {
    case RecordKind::Byte: return num(*p);
    case RecordKind::Word: return num(record_at<uint16_t>(p));
    case RecordKind::Value32: return num(record_at<uint32_t>(p));
    // Here `size` is the width of one field, not a number of records: the whole field becomes a
    // single value.
    case RecordKind::Bytes: return Value::of_bytes(p, out.size);
    case RecordKind::TaggedValue: {
        const auto r = record_at<TaggedValue>(p);
        return Value::group({{"tag", Value::of_tag(r.tag)}, {"value", num(r.value)}});
    }
    case RecordKind::TaggedTriple: {
        const auto r = record_at<TaggedTriple>(p);
        return Value::group({{"tag", Value::of_tag(r.tag)},
                             {"value1", num(r.value1)},
                             {"value2", num(r.value2)},
                             {"value3", num(r.value3)}});
    }
    case RecordKind::CurrentLine: {
        const auto r = record_at<CurrentLineRecord>(p);
        return Value::group({{"value1", num(r.value1)}, {"word1", num(r.word1)}, {"word2", num(r.word2)}});
    }
    case RecordKind::ProgramLoop: {
        const auto r = record_at<ProgramLoopEntry>(p);
        return Value::group({{"byte1", num(r.byte1)}, {"byte2", num(r.byte2)}});
    }
    case RecordKind::ProgramTree: {
        const auto r = record_at<ProgramTreeEntry>(p);
        Value values = Value::list();
        // The array has a fixed length, so every entry lists all its values, zeros included.
        for (uint32_t v : r.values) values.items.push_back(num(v));
        return Value::group(
            {{"value1", num(r.value1)}, {"word1", num(r.word1)}, {"byte1", num(r.byte1)}, {"values", values}});
    }
    case RecordKind::FunctionG: {
        const auto r = record_at<FunctionGEntry>(p);
        return Value::group({{"value1", num(r.value1)}, {"value2", num(r.value2)}, {"byte1", num(r.byte1)}});
    }
    case RecordKind::FunctionM: {
        const auto r = record_at<FunctionMEntry>(p);
        return Value::group(
            {{"value1", num(r.value1)}, {"value2", num(r.value2)}, {"word1", num(r.word1)}, {"word2", num(r.word2)}});
    }
    case RecordKind::CurrentBlock: {
        const auto r = record_at<CurrentBlockRecord>(p);
        return Value::group({{"word1", num(r.word1)},
                             {"byte1", num(r.byte1)},
                             {"textCount", num(r.textCount)},
                             {"text", text_of(r.textBytes, r.textCount)}});
    }
    case RecordKind::Comment: {
        const auto r = record_at<CommentRecord>(p);
        return Value::group({{"textCount", num(r.textCount)}, {"text", text_of(r.textBytes, r.textCount)}});
    }
    case RecordKind::DuplAxes: {
        const auto r = record_at<DuplAxesRecord>(p);
        return Value::group({{"byte1", num(r.byte1)},
                             {"byte2", num(r.byte2)},
                             {"value1", num(r.value1)},
                             {"value2", num(r.value2)},
                             {"value3", num(r.value3)}});
    }
    case RecordKind::ControllerName: {
        // The name object: a count byte, then up to 8 characters.
        const size_t n = std::min<size_t>(p[0], OLMIX_MAX_NAME_TEXT);
        // The raw field is given next to the text, so the count byte and anything behind the
        // counted characters stay visible.
        return Value::group({{"bytes", Value::of_bytes(p, OLMIX_CN_NAME_BYTES)}, {"text", text_of(p + 1, n)}});
    }
    case RecordKind::SystemWords: {
        const uint16_t count = record_at<uint16_t>(p);
        // Word 0 holds the count itself and takes one of the words, so at most the maximum less
        // one can follow. The cap keeps the loop inside the record, while wordCount below still
        // reports the number as received.
        const size_t shown = std::min<size_t>(count, OLMIX_CNC_SYSTEM_MAX_WORDS - 1);
        Value words = Value::list();
        // The words start behind the count, at byte 2: word i lies at 2 + 2 * i, so the third one
        // is at byte 6.
        for (size_t i = 0; i < shown; ++i) words.items.push_back(num(record_at<uint16_t>(p + 2 + 2 * i)));
        return Value::group({{"wordCount", num(count)}, {"words", words}});
    }
    }
    // Reached only if the kind holds a value outside the enum.
    return num(0);
}

}  // namespace

Value output_value(const OutputSpec& out, const unsigned char* area, size_t records) {
    // A single record ignores `records`; it is read even when that is 0.
    if (out.count == Count::One) return record_value(out, area);
    Value list = Value::list();
    // Records lie back to back, so a Value32 output has its fourth record at byte 12. The caller
    // must keep `records` within what the area holds; 0 gives an empty list.
    for (size_t i = 0; i < records; ++i) list.items.push_back(record_value(out, area + i * record_bytes(out.kind)));
    return list;
}

}  // namespace olmix::tool
