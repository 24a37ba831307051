// SPDX-License-Identifier: MIT
// The formats of every output: text, one JSON object, one JSON object a
// line, or CSV with a header row.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "olmix-cli/report.h"

namespace olmix::tool {

enum class Format { Text, Json, Ndjson, Csv };

// text, json, ndjson or csv; nullopt for anything else.
std::optional<Format> parse_format(std::string_view name);

// A sample as text, the way the command has always shown it.
using TextRenderer = std::function<void(std::ostream&, const Value&)>;

// CSV: a header row of the leaves' paths, then one row per sample with the
// value of each column, empty where a sample lacks it (a read that failed).
// Texts with their control characters escaped (olmixlink::escaped), byte
// areas as hex pairs, quoted where RFC 4180 wants.
class CsvWriter {
public:
    // The columns are those of `shape`; the header is written with the first row.
    explicit CsvWriter(const Value& shape);
    void row(std::ostream& out, const Value& sample);

private:
    std::vector<std::string> columns_;
    bool headerWritten_ = false;
};

// All leaves on one line, `path=value` apart by spaces: a watch's line per
// sample where no terminal redraws the view.
void render_one_line(std::ostream& out, const Value& sample);

}  // namespace olmix::tool
