// SPDX-License-Identifier: MIT
// Reads arbitrary command lines as the olmix command does: its options
// (parse_options), then, where the first word names an operation, its
// arguments (numbers, REF1,REF2,ITEMCOUNT entries and texts) against the
// operation's row (PreparedCall). Nothing but a UsageError may be thrown, and
// its message must print as one line. An accepted line must hold its
// options in their ranges, and, written out again with each option as
// --name=value and the words behind --, read back the same; an accepted
// number in plain decimal must be the value its digits say, an accepted
// entry three such numbers.
//
// Input: a command line (command_line.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "escaped_text.h"
#include "olmix-cli/arguments.h"
#include "olmix-cli/collect/config.h"
#include "olmix-cli/operation_table.h"
#include "olmix-cli/runner.h"
#include "text_checks.h"
#include "timeout_value.h"

namespace {

namespace tool = olmix::tool;

// Aborts, so that the fuzzer records the input as a crash. The precision bounds the output to 300
// bytes and is needed anyway, since a string_view need not end in a NUL.
[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "command line: %s: %.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 300)),
                 detail.data());
    std::abort();
}

// Holds every expected refusal to the same form. The text is escaped before the check because a
// message may quote raw bytes of an argument.
void check_refusal(const tool::UsageError& e) {
    const std::string_view what = e.what();
    if (what.empty() || e.help.empty()) fail("a refusal without its reason or where to read more", what);
    if (!text_checks::printable_utf8(olmixlink::escaped(what)))
        fail("a refusal that prints as more than one line", what);
}

// The argv entries point into the strings of args, which therefore must stay unchanged until
// parse_options returns.
tool::Options parse(const std::vector<std::string>& args) {
    const std::vector<const char*> argv = argv_of("olmix", args);
    return tool::parse_options(static_cast<int>(argv.size()), argv.data());
}

// Rebuilds a command line from the parsed options alone, so anything that parsing lost or altered
// shows up when the result is parsed again and compared by same().
std::vector<std::string> written_out(const tool::Options& o) {
    std::vector<std::string> args;
    const auto flag = [&](bool on, const char* name) {
        if (on) args.emplace_back(name);
    };
    const auto value = [&](const auto& v, const char* name) {
        if (!v) return;
        // Decided at compile time for each option's type: std::to_string has no overload for a
        // string, so that branch must not be compiled for one.
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
            args.push_back(std::string(name) + "=" + *v);
        } else {
            args.push_back(std::string(name) + "=" + std::to_string(*v));
        }
    };
    flag(o.help, "--help");
    flag(o.version, "--version");
    value(o.link, "--link");
    value(o.intervalMs, "--interval");
    value(o.config, "--config");
    value(o.mqtt, "--mqtt");
    // A collecting line is written without these options, but same() still compares them. The
    // round trip therefore also demands that they hold their defaults there.
    if (!o.collecting()) {
        flag(o.trace, "--trace");
        value(o.timeoutMs, "--timeout");
        value(o.mode, "--mode");
        value(o.count, "--count");
        // Indexed by the numeric value of the format, so the order must follow that enumeration.
        const char* formats[] = {"text", "json", "ndjson", "csv"};
        args.push_back(std::string("--format=") + formats[static_cast<int>(o.format)]);
    }
    // Behind this marker a word such as --trace stays a word instead of being read as an option.
    args.emplace_back("--");
    args.insert(args.end(), o.words.begin(), o.words.end());
    return args;
}

// A new option has to be added both here and in written_out(); left out here, its loss in the
// round trip would go unnoticed.
bool same(const tool::Options& a, const tool::Options& b) {
    return a.link == b.link && a.format == b.format && a.trace == b.trace && a.help == b.help &&
           a.version == b.version && a.timeoutMs == b.timeoutMs && a.mode == b.mode && a.intervalMs == b.intervalMs &&
           a.count == b.count && a.config == b.config && a.mqtt == b.mqtt && a.words == b.words;
}

// Accepts just the spelling that std::to_string produces: "0" and "70" pass, while "007" doesn't,
// as its value would print as "7".
bool plain_decimal(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos && (s.size() == 1 || s[0] != '0');
}

// Tries the word as a number and then as an entry, whatever operation it belongs to. Each attempt
// has its own try block, so a refusal as a number doesn't skip the entry check.
void check_word(const std::string& word) {
    try {
        const uint32_t v = tool::parse_number(word, 32, "value");
        if (plain_decimal(word) && std::to_string(v) != word) fail("a number other than its digits say", word);
    } catch (const tool::UsageError& e) {
        check_refusal(e);
    }
    try {
        const ObjectRef entry = tool::parse_entry(word);
        // For "1,2,3" first is 1 and second is 3, giving the parts "1", "2" and "3". Without any
        // comma, first + 1 wraps to 0 and the second search finds nothing either.
        const size_t first = word.find(','), second = word.find(',', first + 1);
        if (first == std::string::npos || second == std::string::npos ||
            word.find(',', second + 1) != std::string::npos) {
            fail("an entry of other than three numbers", word);
        }
        const uint32_t parts[3] = {tool::parse_number(word.substr(0, first), 16, "ref1"),
                                   tool::parse_number(word.substr(first + 1, second - first - 1), 16, "ref2"),
                                   tool::parse_number(word.substr(second + 1), 16, "itemCount")};
        if (entry.ref1 != parts[0] || entry.ref2 != parts[1] || entry.itemCount != parts[2]) {
            fail("an entry other than its numbers say", word);
        }
    } catch (const tool::UsageError& e) {
        check_refusal(e);
    }
}

}  // namespace

// Parses the line, checks the ranges, repeats the parse on the written-out form, then tests the
// words singly and finally together against their operation. A line refused at the first step ends
// the run as a valid outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = command_line(data, size);
    tool::Options o;
    try {
        o = parse(args);
    } catch (const tool::UsageError& e) {
        check_refusal(e);
        return 0;
    }
    if (o.timeoutMs && !olmixlink::timeout_in_range(*o.timeoutMs)) fail("a time-out out of range", "");
    // The lower bound depends on the kind of run: the collector's shortest interval when
    // collecting, otherwise 1 ms. The upper bound is shared.
    if (o.intervalMs && (*o.intervalMs < (o.collecting() ? olmix::collect::kShortestIntervalMs : 1) ||
                         *o.intervalMs > olmix::collect::kLongestIntervalMs)) {
        fail("an interval out of range", std::to_string(*o.intervalMs));
    }
    try {
        // Unlike in the first parse, a UsageError is a failure here, because these options were
        // already accepted once.
        if (!same(parse(written_out(o)), o)) fail("a command line written out reads back otherwise", "");
    } catch (const tool::UsageError& e) {
        fail("a command line written out is refused", e.what());
    }
    // Starts behind the operation's name. With no words at all the condition is false at once.
    for (size_t k = 1; k < o.words.size(); ++k) check_word(o.words[k]);
    if (o.words.empty()) return 0;
    // A first word that names no operation gives null and leaves nothing more to check.
    if (const tool::OperationSpec* op = tool::find_operation(o.words[0])) {
        try {
            // Constructing the call is the whole test; the object is dropped right away. Mode 0
            // stands in when the line gives none.
            tool::PreparedCall call(*op, std::vector<std::string>(o.words.begin() + 1, o.words.end()),
                                    o.mode.value_or(0));
        } catch (const tool::UsageError& e) {
            check_refusal(e);
        }
    }
    return 0;
}
