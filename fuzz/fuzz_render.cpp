// SPDX-License-Identifier: MIT
// Renders controller values in every format the command and the collector
// write: the records of any operation's output read from arbitrary bytes of
// the caller's area (exactly as large as the operation may write, so the
// address sanitizer reports any read beyond), a controller text and a tag of
// arbitrary bytes. Every output must be valid UTF-8 without a control
// character but its line ends; JSON and NDJSON must parse (nlohmann's
// reader), the same object both, with the controller text read as Latin-1;
// CSV must be a header and one row of RFC 4180 with a cell for each column;
// text must be one line for each value, and a watch's line one line.
//
// Input: u8 operation (of the command's table, among those with an output),
// u16 records (up to what the area holds), u8 text length and the text, u8
// tag, then the area's bytes (zeros once the input runs out).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <utf8cpp/utf8.h>
#include <nlohmann/json.hpp>

#include "olmix-cli/operation_table.h"
#include "olmix-cli/output_format.h"
#include "olmix-cli/records.h"
#include "olmix-cli/report.h"
#include "text_checks.h"

namespace {

namespace tool = olmix::tool;
using tool::Value;

[[noreturn]] void fail(const char* what, std::string_view output) {
    std::fprintf(stderr, "render: %s:\n%.*s\n", what, static_cast<int>(std::min<size_t>(output.size(), 2000)),
                 output.data());
    std::abort();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : at_(data), left_(size) {}
    uint8_t u8() { return left_ ? (--left_, *at_++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }

private:
    const uint8_t* at_;
    size_t left_;
};

std::string latin1(std::string_view bytes) {
    std::string utf8;
    for (const char c : bytes) utf8::append(static_cast<unsigned char>(c), std::back_inserter(utf8));
    return utf8;
}

nlohmann::json parsed(const std::string& json, const char* format) {
    if (!text_checks::printable_utf8(json, "\n")) fail("JSON that is not printable UTF-8", json);
    try {
        return nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception&) {
        fail(format, json);
    }
}

// The records of RFC 4180 text: fields apart by commas, records ended by
// CRLF, a field in double quotes holding commas, CRLF and doubled quotes.
std::vector<std::vector<std::string>> csv_records(const std::string& csv) {
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    for (size_t i = 0; i < csv.size(); ++i) {
        std::string& field = records.back().back();
        const char c = csv[i];
        if (c == '"' && field.empty() && (i == 0 || csv[i - 1] == ',' || csv[i - 1] == '\n')) {
            for (++i;; ++i) {
                if (i >= csv.size()) fail("a CSV field whose quotes do not close", csv);
                if (csv[i] == '"' && (i + 1 >= csv.size() || csv[i + 1] != '"')) break;
                if (csv[i] == '"') ++i;
                field += csv[i];
            }
            if (i + 1 < csv.size() && csv[i + 1] != ',' && csv[i + 1] != '\r')
                fail("text behind a quoted CSV field", csv);
        } else if (c == ',') {
            records.back().emplace_back();
        } else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            ++i;
            records.emplace_back(1);
        } else if (c == '"' || c == '\r' || c == '\n') {
            fail("a quote or line end in an unquoted CSV field", csv);
        } else {
            field += c;
        }
    }
    if (records.back().size() != 1 || !records.back()[0].empty()) fail("CSV that does not end its last record", csv);
    records.pop_back();
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    std::vector<const tool::OperationSpec*> withOutput;
    for (const tool::OperationSpec& op : tool::operations()) {
        if (op.output.name) withOutput.push_back(&op);
    }
    const tool::OutputSpec& out = withOutput[in.u8() % withOutput.size()]->output;
    const size_t areaBytes = tool::area_bytes(out);
    const size_t most = areaBytes / tool::record_bytes(out.kind);
    const size_t records = out.count == tool::Count::Fixed ? out.size : in.u16() % (most + 1);
    std::string text(in.u8(), '\0');
    for (char& c : text) c = static_cast<char>(in.u8());
    const uint8_t tag = in.u8();
    std::unique_ptr<unsigned char[]> area(new unsigned char[areaBytes]);
    for (size_t k = 0; k < areaBytes; ++k) area[k] = in.u8();

    Value sample = Value::group();
    sample.add("records", tool::output_value(out, area.get(), records));
    sample.add("text", Value::of_controller_text(text));
    sample.add("tag", Value::of_tag(tag));
    sample.add("status", Value::of_number(0));

    std::ostringstream json, line, lines, csv, watch;
    tool::render_json(json, sample);
    tool::render_json_line(line, sample);
    const nlohmann::json object = parsed(json.str(), "JSON that does not parse");
    if (line.str().find('\n') != line.str().size() - 1 && line.str().find('\n') != std::string::npos) {
        fail("an NDJSON object on more than one line", line.str());
    }
    if (parsed(line.str(), "NDJSON that does not parse") != object) fail("JSON and NDJSON differ", line.str());
    if (parsed(tool::json_text(sample), "a JSON value that does not parse") != object) {
        fail("a JSON value that differs from the object", tool::json_text(sample));
    }
    if (object["text"] != latin1(text)) fail("a controller text not read as Latin-1", json.str());
    if (object["tag"] != latin1(std::string(1, static_cast<char>(tag)))) fail("a tag not read as Latin-1", json.str());

    size_t leaves = 0;
    tool::visit_leaves(sample, [&](const std::string&, const Value&) { ++leaves; });
    tool::render_lines(lines, sample);
    if (!text_checks::printable_utf8(lines.str(), "\n")) fail("text that is not printable UTF-8", lines.str());
    size_t ends = 0;
    for (const char c : lines.str()) ends += c == '\n';
    if (ends != leaves || lines.str().back() != '\n') fail("text with other than one line for each value", lines.str());

    tool::CsvWriter(sample).row(csv, sample);
    if (!text_checks::printable_utf8(csv.str(), "\r\n")) fail("CSV that is not printable UTF-8", csv.str());
    const auto rows = csv_records(csv.str());
    if (rows.size() != 2 || rows[0].size() != leaves || rows[1].size() != leaves) {
        fail("CSV other than a header and a row of a cell for each value", csv.str());
    }

    tool::render_one_line(watch, sample);
    if (!text_checks::printable_utf8(watch.str(), "\n") || watch.str().find('\n') != watch.str().size() - 1) {
        fail("a watch line that is not one printable line", watch.str());
    }
    return 0;
}
