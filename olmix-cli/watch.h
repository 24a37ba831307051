// SPDX-License-Identifier: MIT
// Samples of a view or an operation, once or repeated at an interval, in the
// chosen format; a repeat ends after its count or at Ctrl-C.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

#include "olmix-cli/output_format.h"
#include "olmix-cli/report.h"

namespace olmix::tool {

struct Sample {
    Value value;  // the fields, `status` and `statusText`
    bool ok;      // every status word 0
};

struct Sampling {
    std::function<Sample()> take;
    TextRenderer text;
    Value shape;  // every field a sample can hold
};

struct Repeat {
    uint32_t intervalMs = 1000;
    uint64_t count = 0;  // 0: until interrupted
};

// From now on SIGINT and SIGTERM ask a repeat to end after the sample under way.
void catch_interrupts();

// One sample in `format`; true when it was ok.
bool print_sample(std::ostream& out, Format format, const Sampling& sampling);

// Samples every `repeat.intervalMs` ms. Text on a terminal redraws the view in
// place; elsewhere text is one line per sample, ndjson one object a line, csv
// one row a sample, json one array of the samples. Each sample also holds
// `sample` (from 1) and `time` (ms since the Unix epoch). True when the last
// sample was ok.
bool watch(std::ostream& out, Format format, const Sampling& sampling, const Repeat& repeat, bool terminal,
           const std::string& title);

}  // namespace olmix::tool
