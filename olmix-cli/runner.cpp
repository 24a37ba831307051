// SPDX-License-Identifier: MIT
#include "olmix-cli/runner.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>

#include "olmix-cli/arguments.h"
#include "olmix-cli/records.h"

namespace olmix::tool {
namespace {

// Turns the words of the command line into an operation's parameters, makes the call and gives
// back what it filled in as a Value. The PreparedCall constructor parses the arguments once, into
// numbers_, text_ and list_; call() can then be repeated with the same inputs and hands over area_
// for the records. output() and fields() read area_ afterwards, so they show the latest call, and
// zeros before the first. result_sample() and print_result_text() must agree on the field names
// status and statusText.
bool typed(const Param& p) { return p.kind == ParamKind::Number || p.kind == ParamKind::Text; }

std::string upper(const char* name) {
    std::string s = name;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string usage_line(const OperationSpec& op) {
    std::string s = op.name;
    for (const Param& p : op.parameters()) {
        if (typed(p)) {
            s += ' ';
            s += upper(p.name);
        }
        if (p.kind == ParamKind::List) {
            s += " [";
            s += p.name;
            s += ']';
        }
    }
    return s;
}

// Walks the table row and the arguments side by side: next moves on for Number, Text and List,
// while Mode, ListCount and Output use up no argument. With a row of Number, Mode, List and the
// arguments 0 a b, the number takes 0 and the list takes a and b.
PreparedCall::PreparedCall(const OperationSpec& op, const std::vector<std::string>& args, uint32_t mode)
    : op_(&op), mode_(mode), numbers_(op.paramCount, 0) {
    size_t next = 0;
    for (size_t i = 0; i < op.paramCount; ++i) {
        const Param& p = op.params[i];
        if (typed(p) && next >= args.size()) {
            throw UsageError(std::string(op.name) + " needs " + upper(p.name) + ": usage: olmix " + usage_line(op));
        }
        switch (p.kind) {
        case ParamKind::Number: numbers_[i] = parse_number(args[next++], p.bits, p.name); break;
        case ParamKind::Text: text_ = args[next++]; break;
        case ParamKind::List:
            while (next < args.size()) list_.push_back(parse_entry(args[next++]));
            break;
        case ParamKind::Mode: numbers_[i] = mode; break;
        case ParamKind::ListCount:
        case ParamKind::Output: break;
        }
    }
    // The count travels in 16 bits and a request holds at most this many:
    // a longer list is the caller's mistake, not a shorter request.
    if (list_.size() > OLMIX_MAX_LIST_ENTRIES) {
        throw UsageError(std::string(op.name) + ": " + std::to_string(list_.size()) + " list entries, at most " +
                         std::to_string(OLMIX_MAX_LIST_ENTRIES) + " fit in one request");
    }
    if (next < args.size()) {
        throw UsageError(std::string(op.name) + ": unexpected argument '" + args[next] + "': usage: olmix " +
                         usage_line(op));
    }
    // A ListCount may stand before its List in the row, so the counts are filled in after the
    // whole list has been read.
    for (size_t i = 0; i < op.paramCount; ++i) {
        if (op.params[i].kind == ParamKind::ListCount) numbers_[i] = static_cast<uint32_t>(list_.size());
    }
}

StatusWord PreparedCall::call(OlmixSession* session) {
    // The pointers are set afresh for each call, so they stay right when the object has been
    // copied or moved. paramCount must not exceed kMaxParams.
    Slot slots[kMaxParams];
    for (size_t i = 0; i < op_->paramCount; ++i) {
        slots[i].number = numbers_[i];
        slots[i].text = text_.c_str();
        slots[i].list = list_.data();
        slots[i].area = area_;
    }
    return op_->invoke(session, slots);
}

uint32_t PreparedCall::number(const char* name) const {
    for (size_t i = 0; i < op_->paramCount; ++i) {
        if (op_->params[i].name && std::strcmp(op_->params[i].name, name) == 0) return numbers_[i];
    }
    // A name that the row lacks counts as 0, so a Count::Entries output then shows no records.
    return 0;
}

size_t PreparedCall::records_shown() const {
    const OutputSpec& out = op_->output;
    switch (out.count) {
    case Count::One: return 1;
    case Count::Fixed: return out.size;
    // Cut to 16 bits before the upper limit applies: 65538 is 0x10002 and counts as 2.
    case Count::Entries: return std::min<size_t>(number(out.countParam) & 0xFFFF, OLMIX_MAX_COUNTED_ENTRIES);
    case Count::ValuesAsked: {
        // An entry can ask for several values: two entries with itemCount 3 and 5 make 8 records,
        // as far as the limit allows.
        size_t asked = 0;
        for (const ObjectRef& e : list_) asked += e.itemCount;
        return std::min<size_t>(asked, OLMIX_MAX_LIST_VALUES);
    }
    }
    return 0;
}

Value PreparedCall::output() const { return output_value(op_->output, area_, records_shown()); }

std::string status_text(uint16_t status) {
    return std::to_string(status) + " (" + hex16(status) + ") " + describe_status(status);
}

Value result_sample(Value fields, uint16_t status) {
    fields.add("status", Value::of_number(status));
    fields.add("statusText", Value::of_text(status_text(status)));
    return fields;
}

void print_result_text(std::ostream& out, const Value& sample) {
    Value fields = Value::group();
    for (const Field& f : sample.fields) {
        // Just the top level is filtered. The numeric status is left out because statusText starts
        // with the same number.
        if (f.name != "status" && f.name != "statusText") fields.fields.push_back(f);
    }
    render_lines(out, fields);
    for (const Field& f : sample.fields) {
        if (f.name == "statusText") out << "status: " << f.value.bytes << '\n';
    }
}

Value PreparedCall::shape() const {
    Value r = Value::group();
    const bool sendOnly = op_->has_mode() && (mode_ & 0xFFFF) == OLMIX_MODE_SEND_ONLY;
    // Reads area_ without making a call: the names and the number of records matter here, not the
    // values. Unlike fields(), this tests no status, so the columns are there even if the samples
    // fail.
    if (op_->output.name && !sendOnly) r.add(op_->output.name, output());
    return result_sample(std::move(r), 0);
}

Value PreparedCall::fields(uint16_t status) const {
    Value r = Value::group();
    const bool sendOnly = op_->has_mode() && (mode_ & 0xFFFF) == OLMIX_MODE_SEND_ONLY;
    if (op_->output.name && !sendOnly && status == 0) {
        r.add(op_->output.name, output());
    }
    return r;
}

}  // namespace olmix::tool
