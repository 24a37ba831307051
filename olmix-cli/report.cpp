// SPDX-License-Identifier: MIT
#include "olmix-cli/report.h"

#include <cstdio>
#include <sstream>

#include "escaped_text.h"

namespace olmix::tool {

// Builds the value tree that every output is made from and writes it as path lines or JSON. The
// factories set the kind and the one member that belongs to it: number, bytes, fields or items.
// Two recursive walks then read the tree: leaves flattens it into paths for the line output and
// for visit_leaves, while json keeps the nesting. The public render functions only choose the
// walk, the starting depth and whether a final newline follows.
Value Value::of_number(int64_t n) {
    // No kind is set here, so a default-made Value has to be a Number.
    Value v;
    v.number = n;
    return v;
}

Value Value::of_text(std::string_view utf8) {
    Value v;
    v.kind = Kind::Text;
    v.bytes = utf8;
    return v;
}

Value Value::of_controller_text(std::string_view bytes) {
    std::string utf8;
    utf8.reserve(bytes.size());
    for (const char ch : bytes) {
        // char may be signed; without the cast, 0xE4 would be negative, pass the test below and go
        // out as a lone byte that is not valid UTF-8.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            utf8 += ch;
        } else {
            // Each byte is taken as the code point of the same number, as in Latin-1, and split
            // into two UTF-8 bytes: 0xE4 becomes 0xC3 0xA4.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return of_text(utf8);
}

Value Value::of_tag(uint8_t tag) {
    // The tag becomes a text of exactly one character; with the length given, even a zero tag is
    // kept.
    return of_controller_text(std::string_view(reinterpret_cast<const char*>(&tag), 1));
}

Value Value::of_null() {
    Value v;
    v.kind = Kind::Null;
    return v;
}

Value Value::of_bytes(const uint8_t* data, size_t size) {
    Value v;
    v.kind = Kind::Bytes;
    // The size is passed along, so zero bytes inside the area are kept.
    v.bytes.assign(reinterpret_cast<const char*>(data), size);
    return v;
}

Value Value::group() { return group(std::vector<Field>{}); }

Value Value::group(std::vector<Field> fields) {
    Value v;
    v.kind = Kind::Group;
    v.fields = std::move(fields);
    return v;
}

Value Value::list() { return list(std::vector<Value>{}); }

Value Value::list(std::vector<Value> items) {
    Value v;
    v.kind = Kind::List;
    v.items = std::move(items);
    return v;
}

Value& Value::add(std::string name, Value value) {
    fields.push_back(Field{std::move(name), std::move(value)});
    // The reference points into the vector: the next add to the same group may move the fields and
    // leave it dangling, so fill the child first.
    return fields.back().value;
}

namespace {

std::string hex_byte(uint8_t b) {
    char s[3];
    std::snprintf(s, sizeof s, "%02x", b);
    return s;
}

using Leaf = std::function<void(const std::string&, const Value&)>;

// Paths grow on the way down: a group adds ".name", a list adds "[i]", giving for example
// output[1].value2. An empty list is itself a leaf, so it still shows up, while an empty group
// produces nothing.
void leaves(const std::string& path, const Value& v, const Leaf& leaf) {
    if (v.kind == Value::Kind::Group) {
        for (const Field& f : v.fields) leaves(path.empty() ? f.name : path + "." + f.name, f.value, leaf);
    } else if (v.kind == Value::Kind::List && !v.items.empty()) {
        for (size_t i = 0; i < v.items.size(); ++i) leaves(path + "[" + std::to_string(i) + "]", v.items[i], leaf);
    } else {
        leaf(path, v);
    }
}

void line(std::ostream& out, const std::string& path, const Value& v) {
    out << path << ':';
    switch (v.kind) {
    case Value::Kind::Number: out << ' ' << v.number; break;
    case Value::Kind::Text: out << ' ' << olmixlink::quoted(v.bytes, '"'); break;
    case Value::Kind::Bytes:
        for (unsigned char c : v.bytes) out << ' ' << hex_byte(c);
        break;
    case Value::Kind::Null: out << " null"; break;
    case Value::Kind::List: out << " (none)"; break;
    case Value::Kind::Group: break;
    }
    out << '\n';
}

void json_string(std::ostream& out, std::string_view s) {
    out << '"' << olmixlink::escaped(s, '"', olmixlink::Escapes::Json) << '"';
}

// depth < 0: all on one line, no spaces.
void json(std::ostream& out, const Value& v, int depth) {
    const bool oneLine = depth < 0;
    // Depth 0 indents its members by two spaces and closes at the margin. The oneLine test must
    // come first: at depth -1 the closing width would be negative, turn into a huge size and make
    // the string constructor throw.
    const std::string indent = oneLine ? "" : std::string(2 * (depth + 1), ' ');
    const std::string closing = oneLine ? "" : std::string(2 * depth, ' ');
    const char* open = oneLine ? "" : "\n";
    const char* comma = oneLine ? "," : ",\n";
    // A negative depth is handed down unchanged, so everything nested stays on the one line too.
    const int inner = oneLine ? depth : depth + 1;
    switch (v.kind) {
    case Value::Kind::Number: out << v.number; break;
    case Value::Kind::Text: json_string(out, v.bytes); break;
    case Value::Kind::Null: out << "null"; break;
    case Value::Kind::Bytes: {
        out << '[';
        for (size_t i = 0; i < v.bytes.size(); ++i) {
            // Byte arrays stay on one line even in the indented form. The inner cast keeps 0xFF at
            // 255 where char is signed; the outer one makes the stream print a number instead of a
            // character.
            out << (i ? (oneLine ? "," : ", ") : "") << static_cast<unsigned>(static_cast<unsigned char>(v.bytes[i]));
        }
        out << ']';
        break;
    }
    case Value::Kind::Group:
        // Without this case the indented form would break the line between the two braces.
        if (v.fields.empty()) {
            out << "{}";
            break;
        }
        out << '{' << open;
        for (size_t i = 0; i < v.fields.size(); ++i) {
            out << indent;
            json_string(out, v.fields[i].name);
            out << (oneLine ? ":" : ": ");
            json(out, v.fields[i].value, inner);
            // The last field gets the plain line break, or nothing on one line, since JSON allows
            // no trailing comma.
            out << (i + 1 < v.fields.size() ? comma : open);
        }
        out << closing << '}';
        break;
    case Value::Kind::List:
        if (v.items.empty()) {
            out << "[]";
            break;
        }
        out << '[' << open;
        for (size_t i = 0; i < v.items.size(); ++i) {
            out << indent;
            json(out, v.items[i], inner);
            out << (i + 1 < v.items.size() ? comma : open);
        }
        out << closing << ']';
        break;
    }
}

}  // namespace

// The path starts empty, so top-level names carry no leading dot.
void visit_leaves(const Value& group, const Leaf& leaf) { leaves("", group, leaf); }

void render_lines(std::ostream& out, const Value& group) {
    leaves("", group, [&](const std::string& path, const Value& v) { line(out, path, v); });
}

void render_json(std::ostream& out, const Value& group) {
    json(out, group, 0);
    out << '\n';
}

void render_json_line(std::ostream& out, const Value& group) {
    json(out, group, -1);
    out << '\n';
}

// Same layout as render_json_line but with no newline at the end, so the result can be placed
// inside other text.
std::string json_text(const Value& value) {
    std::ostringstream out;
    json(out, value, -1);
    return out.str();
}

}  // namespace olmix::tool
