// SPDX-License-Identifier: MIT
#include "olmix-cli/controller_status.h"

#include <iostream>
#include <string>
#include <vector>

#include "escaped_text.h"
#include "olmix-cli/status_set.h"

namespace olmix::tool {
namespace {

using status_set::Entry;
using status_set::kEntries;

// Each read of the view runs through the operation table like any command.
std::vector<std::string> arguments(const Entry& read) {
    std::vector<std::string> args;
    for (const char* a : read.arguments) {
        // Unused slots of the argument array are null; building a string from one would be
        // undefined, so they are skipped.
        if (a) args.emplace_back(a);
    }
    return args;
}

// The lookup result is dereferenced unchecked, so each operation that kEntries names has to be in
// the operation table. The mode is fixed to send and receive.
PreparedCall prepared_call(const Entry& read) {
    return PreparedCall(*find_operation(read.operation), arguments(read), OLMIX_MODE_SEND_RECEIVE);
}

// Linear search that returns the first field of that name, or null when the group has none. The
// pointer leads into `group`, so it lasts no longer than that group does.
const Value* member(const Value& group, const char* name) {
    for (const Field& f : group.fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

// Values are the controller's 32-bit words; as positions and speeds they read
// best signed.
std::string signed_text(int64_t word) { return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(word))); }

// Numbers of 0 and tags of byte 0.
bool all_zero(const Value& record) {
    bool zero = true;
    visit_leaves(record, [&](const std::string&, const Value& v) {
        // Number and bytes are both tested, whatever the leaf's kind; empty bytes also give npos
        // and count as zero. Nested fields are covered because visit_leaves goes down to the
        // leaves.
        zero = zero && v.number == 0 && v.bytes.find_first_not_of('\0') == std::string::npos;
    });
    return zero;
}

// Right-aligned columns, two spaces apart.
std::string row(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        // Width 11 and the cell "-5" give 2 + 9 spaces. A cell wider than its column still gets
        // the two spaces; the test also keeps the unsigned subtraction from wrapping.
        line += std::string(2 + (widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0), ' ') + cells[i];
    }
    return line + '\n';
}

// One row per record that holds anything: tags as letters, the other
// numbers signed.
void print_table(std::ostream& out, const Value& records) {
    size_t shown = 0;
    for (size_t i = 0; i < records.items.size(); ++i) {
        const Value& r = records.items[i];
        if (all_zero(r)) continue;
        // The first column is the record's place in the list, not a running count, so the numbers
        // jump where zero records were skipped.
        std::vector<std::string> names{"#"}, cells{std::to_string(i)};
        std::vector<size_t> widths{1};
        for (const Field& f : r.fields) {
            const bool tag = f.name == "tag";
            names.push_back(f.name);
            cells.push_back(tag ? olmixlink::escaped(f.value.bytes) : signed_text(f.value.number));
            // 11 columns hold the longest signed 32-bit number, -2147483648.
            widths.push_back(tag ? 3 : 11);
        }
        // The header waits for the first record that is shown and takes its field names, so a list
        // of zeros prints no header.
        if (shown++ == 0) out << row(names, widths);
        out << row(cells, widths);
    }
    if (shown == 0) out << "  (none)\n";
    // With 9 records and 3 shown this reports 6; when none is shown, "(none)" has already said it.
    if (shown != 0 && shown < records.items.size()) {
        out << "  (" << records.items.size() - shown << " records of zeros not shown)\n";
    }
}

constexpr size_t kTitleWidth = 16;

std::string title(const Entry& read) {
    std::string t = read.title;
    // A title of 4 characters gets 12 spaces; one of 16 or more gets a single space, so that the
    // text never touches it.
    return t + std::string(t.size() < kTitleWidth ? kTitleWidth - t.size() : 1, ' ');
}

// `v` is null when the section holds no output, as after a failed read; then the title stands
// alone and the caller adds the status. Names and the current block take one line, other reads a
// table.
void print_section(std::ostream& out, const Entry& read, const Value* v) {
    const bool block = read.read == status_set::Read::CurrentBlock;
    if (read.read == status_set::Read::Name || block) {
        out << title(read);
        if (v) out << olmixlink::quoted(member(*v, "text")->bytes, '"');
        if (v && block) {
            out << "  (word1 " << member(*v, "word1")->number << ", byte1 " << member(*v, "byte1")->number << ")";
        }
        out << '\n';
        return;
    }
    out << read.title << '\n';
    if (v) print_table(out, *v);
}

}  // namespace

StatusSample read_controller_status(const Caller& call, LinkStatusNamer linkName) {
    StatusSample sample{Value::group(), true};
    for (const Entry& read : kEntries) {
        PreparedCall prepared = prepared_call(read);
        const OperationSpec& op = prepared.operation();
        const uint16_t status = call(prepared);
        // `section` refers into sample.view, so it is filled completely before the next turn adds
        // another member.
        Value& section = sample.view.add(read.member, prepared.fields(status));
        section.add("status", Value::of_number(status));
        section.add("statusText", Value::of_text(status_text(status)));
        if (status != 0) {
            // A refusal by the controller only clears `ok`, and the next read still runs. A link
            // failure ends the loop, which leaves the later members out of the view.
            sample.ok = false;
            std::cerr << "olmix: " << op.name << " failed: status " << status_text(status) << '\n';
            if (nothing_received(op, status, linkName)) {
                std::cerr << "olmix: no further reads: the link failed\n";
                break;
            }
        }
    }
    return sample;
}

Value controller_status_shape() {
    Value shape = Value::group();
    for (const Entry& read : kEntries) {
        const PreparedCall prepared = prepared_call(read);
        Value& section = shape.add(read.member, Value::group());
        // Output, status and statusText are added in the order that a reading uses, so that
        // columns and values line up. No call is made here.
        section.add(prepared.operation().output.name, prepared.output());
        section.add("status", Value::of_number(0));
        section.add("statusText", Value::of_text(""));
    }
    return shape;
}

void print_controller_status(std::ostream& out, const Value& view) {
    for (const Entry& read : kEntries) {
        const Value* section = member(view, read.member);
        // Readings are filled in the order of kEntries and end early only at a link failure, so
        // the first missing member means that no later one exists.
        if (!section) break;
        print_section(out, read, member(*section, find_operation(read.operation)->output.name));
        if (member(*section, "status")->number != 0) {
            out << "  status: " << member(*section, "statusText")->bytes << '\n';
        }
    }
}

void print_status_help(std::ostream& out) {
    out << "usage: olmix [--link ADDRESS] [--format F] [--trace] [--timeout MS] status\n\n"
           "Shows the controller's state at a glance: its name, the OP positions, the\n"
           "spindle, the current block and the active G and M functions. It runs\n";
    for (const Entry& read : kEntries) {
        out << "  olmix " << read.operation;
        for (const std::string& a : arguments(read)) out << ' ' << a;
        out << '\n';
    }
    out << "and lays their fields out as tables, with tags as letters, values as signed\n"
           "numbers and records that hold only zeros left out. With --format json it\n"
           "prints one object with a member per read, each as `olmix OPERATION --json`\n"
           "prints it (ndjson: on one line; csv: a column per field). `olmix watch`\n"
           "repeats it.\n"
           "A link failure ends it at once.\n\n"
           "Exit status: 0 when every read returned 0, 1 otherwise.\n";
}

}  // namespace olmix::tool
