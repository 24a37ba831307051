// SPDX-License-Identifier: MIT
// One operation run from the command line: the arguments parsed against the
// operation's table row, the call, and the report of what came back.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "olmix-cli/operation_table.h"
#include "olmix-cli/report.h"
#include "olmix-cli/status_word.h"

namespace olmix::tool {

class PreparedCall {
public:
    // Throws UsageError when the arguments do not fit the operation.
    PreparedCall(const OperationSpec& op, const std::vector<std::string>& args, uint32_t mode);

    const OperationSpec& operation() const { return *op_; }
    StatusWord call(OlmixSession* session);
    // The fields that the operation filled: none after a send-only call or
    // a call that failed, since a failed call does not tell which of the
    // caller's records it filled (a list read copies what the reply carried).
    Value fields(uint16_t status) const;
    // The records of the output that were filled, as they will be printed.
    Value output() const;
    // Every field that a sample of this call can hold, for the columns of CSV.
    Value shape() const;

private:
    size_t records_shown() const;
    uint32_t number(const char* name) const;

    const OperationSpec* op_;
    uint32_t mode_;
    std::vector<uint32_t> numbers_;  // one per param; Number, Mode and ListCount
    std::string text_;
    std::vector<ObjectRef> list_;
    alignas(16) unsigned char area_[kAreaBytes] = {};
};

// Runs a prepared call on the open link.
using Caller = std::function<StatusWord(PreparedCall&)>;

// The one-line usage of an operation: its name and its command-line
// arguments.
std::string usage_line(const OperationSpec& op);

// `4 (0x0004) text too long ..., or controller status 4 ...`
std::string status_text(uint16_t status);

// The fields and the word as one sample: the fields, `status` and `statusText`.
Value result_sample(Value fields, uint16_t status);
// A sample as text: the fields one a line, then a closing `status:` line.
void print_result_text(std::ostream& out, const Value& sample);

}  // namespace olmix::tool
