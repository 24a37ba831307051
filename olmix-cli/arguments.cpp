// SPDX-License-Identifier: MIT
#include "olmix-cli/arguments.h"

#include <charconv>

#include "timeout_value.h"

namespace olmix::tool {

uint32_t parse_number(std::string_view text, unsigned bits, std::string_view what) {
    const std::string quotedWhat(what);
    const bool negative = text.starts_with('-');
    std::string_view digits = negative ? text.substr(1) : text;
    int base = 10;
    if (!negative && (digits.starts_with("0x") || digits.starts_with("0X"))) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        throw UsageError(quotedWhat + ": '" + std::string(text) + "' is not a number (decimal or 0x hex)");
    }
    const uint64_t top = (uint64_t{1} << bits) - 1;
    const uint64_t mostNegative = uint64_t{1} << (bits - 1);
    if (ec == std::errc::result_out_of_range || (!negative && value > top) || (negative && value > mostNegative)) {
        throw UsageError(quotedWhat + ": " + std::string(text) + " does not fit in " + std::to_string(bits) +
                         " bits (0 to " + std::to_string(top) + ", or -" + std::to_string(mostNegative) +
                         " to -1)");
    }
    return static_cast<uint32_t>((negative ? (~value + 1) : value) & top);
}

ObjectRef parse_entry(std::string_view text) {
    uint16_t words[3];
    std::string_view rest = text;
    static constexpr const char* kNames[3] = {"ref1", "ref2", "itemCount"};
    for (int i = 0; i < 3; ++i) {
        const size_t comma = rest.find(',');
        if ((i < 2) == (comma == std::string_view::npos)) {
            throw UsageError("list entry '" + std::string(text) + "': expected REF1,REF2,ITEMCOUNT");
        }
        words[i] = static_cast<uint16_t>(parse_number(rest.substr(0, comma), 16, kNames[i]));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return ObjectRef{words[0], words[1], words[2]};
}

Options parse_options(int argc, const char* const* argv) {
    Options o;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A negative number is an argument, not an option.
        const bool looksLikeOption = arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
        if (optionsEnded || !looksLikeOption) {
            o.words.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        auto value = [&]() -> std::string_view {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= argc) throw UsageError("option " + std::string(name) + " needs a value");
            return argv[++i];
        };
        auto flag = [&](bool& target) {
            if (inlineValue) throw UsageError("option " + std::string(name) + " takes no value");
            target = true;
        };
        if (name == "--help" || name == "-h") {
            flag(o.help);
        } else if (name == "--version") {
            flag(o.version);
        } else if (name == "--json") {
            bool json = false;
            flag(json);
            o.format = Format::Json;
        } else if (name == "--format") {
            const std::string_view v = value();
            const std::optional<Format> format = parse_format(v);
            if (!format) throw UsageError("--format: '" + std::string(v) + "' is none of text, json, ndjson, csv");
            o.format = *format;
        } else if (name == "--interval") {
            o.intervalMs = parse_number(value(), 32, "--interval");
            if (*o.intervalMs == 0) throw UsageError("--interval: at least 1 ms");
        } else if (name == "--count") {
            o.count = parse_number(value(), 32, "--count");
        } else if (name == "--trace") {
            flag(o.trace);
        } else if (name == "--link") {
            o.link = value();
            if (o.link.empty()) throw UsageError("option --link needs an address");
        } else if (name == "--timeout") {
            const std::string_view text = value();
            o.timeoutMs = olmixlink::parse_timeout_ms(text);
            if (!o.timeoutMs) throw UsageError(olmixlink::timeout_refusal("--timeout", text));
        } else if (name == "--mode") {
            o.mode = parse_number(value(), 32, "--mode");
        } else {
            throw UsageError("unknown option " + std::string(arg));
        }
    }
    return o;
}

}  // namespace olmix::tool
