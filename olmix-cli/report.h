// SPDX-License-Identifier: MIT
// What the command and the collector print: a tree of named values, rendered
// as one `path: value` line per field or as JSON. A controller's bytes
// become text in one place, of_controller_text: each byte is the Latin-1
// character of its value (0xE9 is U+00E9 "é"), so every output is valid
// UTF-8 and every format shows the same characters; a tag is the one
// character of its byte, as Python's records give it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace olmix::tool {

struct Field;

struct Value {
    enum class Kind { Number, Text, Bytes, Null, Group, List };

    Kind kind = Kind::Number;
    int64_t number = 0;
    std::string bytes;          // Text: UTF-8; Bytes: the raw bytes
    std::vector<Field> fields;  // Group
    std::vector<Value> items;   // List

    static Value of_number(int64_t n);
    // Text that is UTF-8 already: the program's own, a machine's name.
    static Value of_text(std::string_view utf8);
    // Text as the controller gave it, each byte a Latin-1 character.
    static Value of_controller_text(std::string_view bytes);
    static Value of_tag(uint8_t tag);
    static Value of_bytes(const uint8_t* data, size_t size);
    static Value of_null();  // a read that the controller refused
    // No default arguments: a default vector would need Field, which is not
    // complete here.
    static Value group();
    static Value group(std::vector<Field> fields);
    static Value list();
    static Value list(std::vector<Value> items);

    Value& add(std::string name, Value value);  // to a Group; returns the added value

    bool operator==(const Value&) const = default;
};

struct Field {
    std::string name;
    Value value;

    bool operator==(const Field&) const = default;
};

// Calls `leaf(path, value)` for every value that is not a group or a
// non-empty list, with paths such as `records[0].tag`.
void visit_leaves(const Value& group, const std::function<void(const std::string&, const Value&)>& leaf);

// `records[0].tag: "X"`; texts quoted, their control characters escaped
// (olmixlink::escaped), bytes as hex pairs.
void render_lines(std::ostream& out, const Value& group);
// One JSON object; texts as strings, bytes as arrays of numbers.
void render_json(std::ostream& out, const Value& group);
// The same object on one line, without spaces.
void render_json_line(std::ostream& out, const Value& group);
// Any value as JSON on one line, without a line end.
std::string json_text(const Value& value);

}  // namespace olmix::tool
