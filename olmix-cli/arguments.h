// SPDX-License-Identifier: MIT
// The command line: options anywhere; arguments and --mode in decimal or
// 0x hex; counts and milliseconds in decimal alone.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "olmix-cli/output_format.h"
#include "olmix/olmix.h"

namespace olmix::tool {

// A command line that cannot be run; the message says why, `help` where to
// read more.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::string help = "olmix --help";
};

// Decimal, 0x hex, or a negative decimal stored as its two's complement;
// refuses what does not fit in `bits` bits. `what` names the value in the
// message.
uint32_t parse_number(std::string_view text, unsigned bits, std::string_view what);

// REF1,REF2,ITEMCOUNT: three 16-bit numbers.
ObjectRef parse_entry(std::string_view text);

// The whole command line, `collect` included: options before or after the
// command word, as `--name value` or `--name=value`.
struct Options {
    std::optional<std::string> link;  // sim when not given
    Format format = Format::Text;
    bool trace = false;
    bool help = false;
    bool version = false;
    std::optional<uint32_t> timeoutMs;
    std::optional<uint32_t> mode;
    std::optional<uint32_t> intervalMs;  // repeat, or with collect poll, every so many ms
    std::optional<uint32_t> count;       // repeat so many times
    std::optional<std::string> config;   // collect: the machines
    std::optional<std::string> mqtt;     // collect: the broker
    std::optional<std::string> name;     // collect: the collector's name
    std::optional<std::string> shard;    // collect: K/N
    std::optional<uint32_t> threads;     // collect: poller threads
    bool check = false;                  // collect: reach everything once
    // How a tls: link checks its server and shows itself (OlmixLinkTls).
    std::optional<std::string> tlsCa, tlsPin, tlsCert, tlsKey;
    std::vector<std::string> words;  // the command and its arguments

    bool collecting() const { return !words.empty() && words[0] == "collect"; }
    bool tls_given() const { return tlsCa || tlsPin || tlsCert || tlsKey; }
};

// Throws UsageError, naming the option and, for a number, its range.
Options parse_options(int argc, const char* const* argv);

}  // namespace olmix::tool
