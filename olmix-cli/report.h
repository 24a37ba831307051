// SPDX-License-Identifier: MIT
// What the command prints: a tree of named values, rendered either as one
// `path: value` line per field or as one JSON object.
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
    enum class Kind { Number, Text, Bytes, Group, List };

    Kind kind = Kind::Number;
    uint64_t number = 0;
    std::string bytes;          // Text: the characters; Bytes: the raw bytes
    std::vector<Field> fields;  // Group
    std::vector<Value> items;   // List

    static Value of_number(uint64_t n);
    // Characters exactly as the controller gave them, not necessarily UTF-8.
    static Value of_text(std::string_view characters);
    static Value of_bytes(const uint8_t* data, size_t size);
    // No default arguments: a default vector would need Field, which is not
    // complete here.
    static Value group();
    static Value group(std::vector<Field> fields);
    static Value list();
    static Value list(std::vector<Value> items);

    Value& add(std::string name, Value value);  // to a Group; returns the added value
};

struct Field {
    std::string name;
    Value value;
};

// Calls `leaf(path, value)` for every value that is not a group or a
// non-empty list, with paths such as `records[0].tag`.
void visit_leaves(const Value& group, const std::function<void(const std::string&, const Value&)>& leaf);

// `records[0].tag: 88`; texts quoted with C escapes, bytes as hex pairs.
void render_lines(std::ostream& out, const Value& group);
// One JSON object; texts as strings (bytes above 0x7F as \u00XX), bytes as
// arrays of numbers.
void render_json(std::ostream& out, const Value& group);
// The same object on one line, without spaces.
void render_json_line(std::ostream& out, const Value& group);

// A byte string quoted and escaped for a terminal.
std::string quoted(std::string_view bytes);

}  // namespace olmix::tool
