// SPDX-License-Identifier: MIT
// Reads arbitrary texts as the collector reads its configuration file
// (parse_config, from memory) and as a broker URL (parse_broker_url). A
// refused file must come back as a ConfigError whose text is "FILE:LINE:
// REASON" on one line, and nothing else may be thrown; an accepted file
// must hold what the collector relies on: machines with unique names of the
// documented characters, link addresses that the link library opens, poll
// intervals and time-outs in range, reads with unique items, and a broker
// URL that reads. An accepted broker URL must give a host that a resolver
// and a log line take as it is, and a topic prefix that MQTT publishes to:
// valid UTF-8 without control characters, wildcards or empty levels.
//
// Input: the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "escaped_text.h"
#include "olmix-cli/collect/config.h"
#include "text_checks.h"
#include "timeout_value.h"

namespace {

namespace collect = olmix::collect;

constexpr char kPath[] = "fuzz.toml";

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "collector configuration: %s: %.*s\n", what,
                 static_cast<int>(std::min<size_t>(text.size(), 200)), text.data());
    std::abort();
}

void check_error(const collect::ConfigError& e) {
    const std::string_view what = e.what();
    const std::string prefix = std::string(kPath) + ":";
    if (!what.starts_with(prefix)) fail("a refusal that does not name the file", what);
    const size_t colon = what.find(": ", prefix.size());
    if (colon == std::string_view::npos || colon == prefix.size() ||
        what.substr(prefix.size(), colon - prefix.size()).find_first_not_of("0123456789") != std::string_view::npos) {
        fail("a refusal without its line", what);
    }
    // As the collector logs it: one line, whatever the file held.
    if (!text_checks::printable_utf8(olmixlink::escaped(what))) fail("a refusal that logs as more than one line", what);
}

void check_broker_url(std::string_view text) {
    collect::BrokerUrl b;
    try {
        b = collect::parse_broker_url(std::string(text));
    } catch (const std::invalid_argument&) {
        return;
    }
    if (b.host.empty() || !text_checks::printable_utf8(b.host) || b.host.find(' ') != std::string::npos) {
        fail("a broker host with a space or control byte", text);
    }
    if (b.port < 1 || b.port > 65535) fail("a broker port out of range", text);
    const std::string& p = b.prefix;
    if (p.empty() || !text_checks::printable_utf8(p)) {
        fail("a topic prefix that is not UTF-8 without control characters", text);
    }
    if (p.find_first_of("+#") != std::string::npos || p.front() == '/' || p.back() == '/' ||
        p.find("//") != std::string::npos) {
        fail("a topic prefix with a wildcard or an empty level", text);
    }
}

void check_config(const collect::Config& config, std::string_view text) {
    if (config.machines.empty()) fail("a configuration without machines", text);
    std::set<std::string> names;
    for (const collect::Machine& m : config.machines) {
        if (!names.insert(m.name).second) fail("two machines of one name", text);
        if (m.name.empty() || m.name.size() > 64 ||
            m.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.") !=
                std::string::npos) {
            fail("a machine name of other characters", text);
        }
        if (!collect::address_problem(m.link).empty()) fail("a link address that the link library refuses", text);
        if (m.intervalMs < 10 || m.intervalMs > 86400000) fail("a poll interval out of range", text);
        if (!olmixlink::timeout_in_range(m.timeoutMs)) fail("a time-out that the link library refuses", text);
        if (m.reads.empty()) fail("a machine with nothing to read", text);
        std::set<std::string> items;
        for (const collect::Read& r : m.reads) {
            if (!items.insert(r.item).second) fail("an item read twice", text);
        }
    }
    // Without a url, --mqtt gives it.
    if (!config.mqtt) return;
    for (const std::string& url : config.mqtt->urls) {
        try {
            collect::parse_broker_url(url);
        } catch (const std::invalid_argument&) {
            fail("an accepted broker URL that does not read", text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_broker_url(text);
    try {
        check_config(collect::parse_config(std::string(text), kPath), text);
    } catch (const collect::ConfigError& e) {
        check_error(e);
    }
    return 0;
}
