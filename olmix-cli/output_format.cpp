// SPDX-License-Identifier: MIT
#include "olmix-cli/output_format.h"

#include <cstdio>
#include <map>

#include "escaped_text.h"

namespace olmix::tool {
namespace {

// Writes trees of Value as CSV rows or as a single line of path=value pairs. Both go through
// visit_leaves, which flattens the tree into pairs of a path and a leaf, so nested groups and
// lists need no handling here. CsvWriter takes its columns from a shape at construction and later
// matches each sample to them by path. The byte areas of both outputs share one hex helper, with a
// space between pairs in CSV and nothing between them on the single line.
std::string hex_pairs(const std::string& bytes, const char* separator) {
    std::string s;
    for (unsigned char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        if (!s.empty()) s += separator;
        s += pair;
    }
    return s;
}

std::string csv_cell(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Number: return std::to_string(v.number);
    case Value::Kind::Text: return olmixlink::escaped(v.bytes);
    case Value::Kind::Bytes: return hex_pairs(v.bytes, " ");
    // An empty cell stands for a null and for an empty list alike.
    case Value::Kind::Null:
    case Value::Kind::Group:
    case Value::Kind::List: return "";
    }
    return "";
}

std::string csv_quoted(const std::string& cell) {
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string s = "\"";
    for (char c : cell) {
        // A quote inside a quoted cell is doubled: a"b becomes "a""b".
        if (c == '"') s += '"';
        s += c;
    }
    return s + '"';
}

void csv_line(std::ostream& out, const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) out << (i ? "," : "") << csv_quoted(cells[i]);
    out << "\r\n";
}

}  // namespace

std::optional<Format> parse_format(std::string_view name) {
    if (name == "text") return Format::Text;
    if (name == "json") return Format::Json;
    if (name == "ndjson") return Format::Ndjson;
    if (name == "csv") return Format::Csv;
    return std::nullopt;
}

CsvWriter::CsvWriter(const Value& shape) {
    // Only the paths of the shape are kept, in visiting order; its values are ignored.
    visit_leaves(shape, [&](const std::string& path, const Value&) { columns_.push_back(path); });
}

void CsvWriter::row(std::ostream& out, const Value& sample) {
    if (!headerWritten_) {
        csv_line(out, columns_);
        headerWritten_ = true;
    }
    // Cells are looked up by path, not by position, so a leaf missing from the sample leaves its
    // column empty instead of shifting the later ones. A path that is not among the columns is
    // dropped, which keeps every row as wide as the header.
    std::map<std::string, std::string> cells;
    visit_leaves(sample, [&](const std::string& path, const Value& v) { cells[path] = csv_cell(v); });
    std::vector<std::string> row;
    for (const std::string& c : columns_) row.push_back(cells.count(c) ? cells[c] : "");
    csv_line(out, row);
}

void render_one_line(std::ostream& out, const Value& sample) {
    bool first = true;
    visit_leaves(sample, [&](const std::string& path, const Value& v) {
        out << (first ? "" : " ") << path << '=';
        first = false;
        switch (v.kind) {
        case Value::Kind::Number: out << v.number; break;
        case Value::Kind::Text: out << olmixlink::quoted(v.bytes, '"'); break;
        case Value::Kind::Bytes: out << hex_pairs(v.bytes, ""); break;
        case Value::Kind::Null: out << "null"; break;
        // A list arrives here only when it is empty; one with items is visited item by item.
        case Value::Kind::List: out << "(none)"; break;
        case Value::Kind::Group: break;
        }
    });
    out << '\n';
}

}  // namespace olmix::tool
