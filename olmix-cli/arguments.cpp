// SPDX-License-Identifier: MIT
#include "olmix-cli/arguments.h"

#include <charconv>
#include <cstdint>

#include "olmix-cli/collect/config.h"

#include "timeout_value.h"

namespace olmix::tool {

// Reads the olmix command line into an Options, and the numbers and list entries given as
// arguments. parse_options calls read_command_line, which first sorts argv into words and options,
// then learns from the first word whether this is collect, and only then applies each option
// through its row in kOptions. That order lets options stand before the command word and still be
// judged by it. Rules between options come last, once all are stored. parse_number and parse_entry
// keep no state; every refusal is a UsageError.
uint32_t parse_number(std::string_view text, unsigned bits, std::string_view what) {
    const std::string quotedWhat(what);
    const bool negative = text.starts_with('-');
    std::string_view digits = negative ? text.substr(1) : text;
    int base = 10;
    // A hex prefix counts only without a minus sign: -0x10 is read in base 10, stops at the x and
    // is refused as no number.
    if (!negative && (digits.starts_with("0x") || digits.starts_with("0X"))) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // A number too long even for 64 bits still has its digits consumed to the end, so it passes
    // this test and gets the range message below instead.
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        throw UsageError(quotedWhat + ": '" + std::string(text) + "' is not a number (decimal or 0x hex)");
    }
    // For 16 bits top is 65535 and mostNegative 32768, so -32768 to 65535 is accepted. The shifts
    // need bits to be at least 1, and the 32-bit result allows at most 32.
    const uint64_t top = (uint64_t{1} << bits) - 1;
    const uint64_t mostNegative = uint64_t{1} << (bits - 1);
    if (ec == std::errc::result_out_of_range || (!negative && value > top) || (negative && value > mostNegative)) {
        throw UsageError(quotedWhat + ": " + std::string(text) + " does not fit in " + std::to_string(bits) +
                         " bits (0 to " + std::to_string(top) + ", or -" + std::to_string(mostNegative) + " to -1)");
    }
    // Negates in unsigned arithmetic, which is defined for every value, and cuts to the width: -1
    // in 16 bits gives 65535, and -32768 gives 32768.
    return static_cast<uint32_t>((negative ? (~value + 1) : value) & top);
}

ObjectRef parse_entry(std::string_view text) {
    uint16_t words[3];
    std::string_view rest = text;
    static constexpr const char* kNames[3] = {"ref1", "ref2", "itemCount"};
    for (int i = 0; i < 3; ++i) {
        const size_t comma = rest.find(',');
        // The first two fields must be followed by a comma and the third must not: 1,2 fails at
        // the second field and 1,2,3,4 at the third.
        if ((i < 2) == (comma == std::string_view::npos)) {
            throw UsageError("list entry '" + std::string(text) + "': expected REF1,REF2,ITEMCOUNT");
        }
        // Without a comma substr takes the whole rest. The cast loses nothing, as parse_number has
        // held the value to 16 bits; an empty field, as in 1,,3, is refused there under its name
        // from kNames.
        words[i] = static_cast<uint16_t>(parse_number(rest.substr(0, comma), 16, kNames[i]));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return ObjectRef{words[0], words[1], words[2]};
}

namespace {

// Which commands take an option.
enum Scope : unsigned { kControllerCommands = 1, kCollect = 2, kEveryCommand = kControllerCommands | kCollect };

// --interval of status, watch and operations: 1 ms to a day; of collect:
// a machine's poll interval.
constexpr uint32_t kShortestRepeatMs = 1;
// Tied to the collector's limit, so a change there moves both ranges of --interval.
constexpr uint32_t kLongestRepeatMs = collect::kLongestIntervalMs;

// The words passed in build the refusal: --threads with x reads "--threads: 'x' is no thread
// count: a decimal number from 1 to" the highest.
uint32_t decimal_option(std::string_view name, std::string_view text, std::string_view what, std::string_view unit,
                        uint32_t lowest, uint32_t highest) {
    if (const auto v = olmixlink::parse_decimal(text, lowest, highest)) return *v;
    throw UsageError(std::string(name) + ": '" + std::string(text) + "' is no " + std::string(what) + ": " +
                     std::string(unit) + " from " + std::to_string(lowest) + " to " + std::to_string(highest));
}

// apply is a plain function pointer, so its lambdas can capture nothing and work on the Options
// passed in. scope is a set of Scope bits.
struct OptionRow {
    const char* name;
    bool takesValue;
    unsigned scope;
    void (*apply)(Options&, std::string_view value);
};

// A new option needs only a row here, and its field in Options. Rows are applied in the order
// given on the command line, so of --json and --format the later wins, and a repeated option keeps
// its last value.
constexpr OptionRow kOptions[] = {
    {"--help", false, kEveryCommand, [](Options& o, std::string_view) { o.help = true; }},
    {"-h", false, kEveryCommand, [](Options& o, std::string_view) { o.help = true; }},
    {"--version", false, kEveryCommand, [](Options& o, std::string_view) { o.version = true; }},
    {"--link", true, kEveryCommand,
     [](Options& o, std::string_view v) {
         if (v.empty()) throw UsageError("option --link needs an address");
         o.link = v;
     }},
    {"--interval", true, kEveryCommand,
     [](Options& o, std::string_view v) {
         // Valid only because read_command_line applies options after all words are known; during
         // the first pass collecting() could still be false for a collect command.
         const bool poll = o.collecting();
         o.intervalMs = decimal_option("--interval", v, "interval", "decimal milliseconds",
                                       poll ? collect::kShortestIntervalMs : kShortestRepeatMs,
                                       poll ? collect::kLongestIntervalMs : kLongestRepeatMs);
     }},
    {"--format", true, kControllerCommands,
     [](Options& o, std::string_view v) {
         const std::optional<Format> format = parse_format(v);
         if (!format) throw UsageError("--format: '" + std::string(v) + "' is none of text, json, ndjson, csv");
         o.format = *format;
     }},
    {"--json", false, kControllerCommands, [](Options& o, std::string_view) { o.format = Format::Json; }},
    {"--count", true, kControllerCommands,
     [](Options& o, std::string_view v) {
         o.count = decimal_option("--count", v, "count", "a decimal number", 0, UINT32_MAX);
     }},
    {"--trace", false, kControllerCommands, [](Options& o, std::string_view) { o.trace = true; }},
    {"--timeout", true, kControllerCommands,
     [](Options& o, std::string_view v) {
         o.timeoutMs = olmixlink::parse_timeout_ms(v);
         if (!o.timeoutMs) throw UsageError(olmixlink::timeout_refusal("--timeout", v));
     }},
    {"--mode", true, kControllerCommands,
     [](Options& o, std::string_view v) { o.mode = parse_number(v, 32, "--mode"); }},
    {"--tls-ca", true, kControllerCommands, [](Options& o, std::string_view v) { o.tlsCa = v; }},
    {"--tls-pin", true, kControllerCommands, [](Options& o, std::string_view v) { o.tlsPin = v; }},
    {"--tls-cert", true, kControllerCommands, [](Options& o, std::string_view v) { o.tlsCert = v; }},
    {"--tls-key", true, kControllerCommands, [](Options& o, std::string_view v) { o.tlsKey = v; }},
    {"--config", true, kCollect, [](Options& o, std::string_view v) { o.config = v; }},
    {"--mqtt", true, kCollect, [](Options& o, std::string_view v) { o.mqtt = v; }},
    // Checked by the collector, with its configuration's names.
    {"--name", true, kCollect, [](Options& o, std::string_view v) { o.name = v; }},
    {"--shard", true, kCollect, [](Options& o, std::string_view v) { o.shard = v; }},
    {"--threads", true, kCollect,
     [](Options& o, std::string_view v) {
         o.threads = decimal_option("--threads", v, "thread count", "a decimal number", 1, collect::kMostThreads);
     }},
    {"--check", false, kCollect, [](Options& o, std::string_view) { o.check = true; }},
};

// The value is a view into argv, and the pointer leads into the static table, so nothing here is
// copied or owned.
struct GivenOption {
    const OptionRow* option;
    std::string_view value;
};

const OptionRow* find_option(std::string_view name) {
    for (const OptionRow& option : kOptions) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

// First the words and the options, wherever they stand; then each option
// read for the command that the first word names.
void read_command_line(int argc, const char* const* argv, Options& o) {
    std::vector<GivenOption> given;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A negative number is an argument, not an option.
        const bool looksLikeOption = arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
        // A lone dash, an empty argument and anything like -5 count as words.
        if (optionsEnded || !looksLikeOption) {
            o.words.emplace_back(arg);
            continue;
        }
        // The marker itself is dropped; a second -- after it is kept as a word.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        // Splits at the first equals sign, so a value may hold more of them. --name= gives an
        // empty inline value and does not take the next argument; -h=1 is not split and ends as an
        // unknown option.
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        const OptionRow* option = find_option(name);
        if (!option) throw UsageError("unknown option " + std::string(arg));
        if (!option->takesValue) {
            if (inlineValue) throw UsageError("option " + std::string(name) + " takes no value");
            given.push_back({option, {}});
        } else if (inlineValue) {
            given.push_back({option, *inlineValue});
        } else if (i + 1 < argc) {
            // Takes the next argument whatever it looks like, so --mode -1 works, and --link
            // --trace makes --trace the address.
            given.push_back({option, argv[++i]});
        } else {
            throw UsageError("option " + std::string(name) + " needs a value");
        }
    }
    const unsigned scope = o.collecting() ? kCollect : kControllerCommands;
    for (const GivenOption& g : given) {
        // Options for every command carry both bits and pass either way. Without a command word
        // the scope is that of the controller commands, so --check alone is refused.
        if (!(g.option->scope & scope)) {
            throw UsageError(scope == kCollect ? std::string(g.option->name) + " is not an option of collect"
                                               : std::string(g.option->name) + " is an option of collect alone");
        }
        g.option->apply(o, g.value);
    }
    // A missing link counts as empty text and fails too, since the default is no tls: address.
    if (o.tls_given() && !o.link.value_or("").starts_with("tls:")) {
        throw UsageError("--tls-ca, --tls-pin, --tls-cert and --tls-key go with a --link tls:HOST:PORT");
    }
    if (o.tlsCa && o.tlsPin) throw UsageError("--tls-ca and --tls-pin exclude each other: a pin takes no CA");
    if (o.tlsKey && !o.tlsCert) throw UsageError("--tls-key goes with --tls-cert");
}

}  // namespace

Options parse_options(int argc, const char* const* argv) {
    Options o;
    try {
        // Fills o in place, so the words read before an error are there for the handler: olmix
        // collect --bogus points to the help of collect, while olmix --bogus collect fails before
        // the word is read and keeps the general hint. The handler changes the exception by
        // reference, so the rethrow carries the new hint.
        read_command_line(argc, argv, o);
    } catch (UsageError& e) {
        if (o.collecting()) e.help = "olmix collect --help";
        throw;
    }
    return o;
}

}  // namespace olmix::tool
