// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/config.h"

#include <toml++/toml.h>
#include <utf8cpp/utf8.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include "olmix-cli/collect/toml_checker.h"

#include "address.h"
#include "olmix-cli/status_set.h"
#include "timeout_value.h"

namespace olmix::collect {
namespace {

// The collector's kind of read for each read of the status set.
constexpr ReadKind kind_of(status_set::Read read) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when the status set gains a read.
    switch (read) {
    case status_set::Read::Name: return ReadKind::Name;
    case status_set::Read::Positions: return ReadKind::Positions;
    case status_set::Read::Spindle: return ReadKind::Spindle;
    case status_set::Read::CurrentBlock: return ReadKind::CurrentBlock;
    case status_set::Read::GFunctions: return ReadKind::GFunctions;
    case status_set::Read::MFunctions: return ReadKind::MFunctions;
    }
    // Reached only for a value outside the enumerators; it gives every path a return value.
    return ReadKind::Name;
}

// "status, name, positions, ...": every name that a `read` list takes.
std::string read_names() {
    std::string names = "status";
    // "status" comes first because it is no entry of the table: named_set expands it to all of
    // them.
    for (const status_set::Entry& e : status_set::kEntries) names += std::string(", ") + e.item;
    return names;
}

// The link gives up on a machine within one interval, so that its state is
// true within two.
uint32_t default_timeout_ms(uint32_t intervalMs) { return std::min(intervalMs, olmixlink::kDefaultTimeoutMs); }

// Of valid UTF-8.
bool no_control_characters(std::string_view s) {
    for (auto i = s.begin(); i != s.end();) {
        // next() moves i past a whole code point, so the loop has no step of its own. It throws on
        // malformed input, so callers check is_valid first.
        const uint32_t cp = utf8::next(i, s.end());
        // The test is on code points, not bytes: U+0101 is encoded as C4 81, and its second byte
        // alone would look like a C1 control.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    }
    return true;
}

// Takes decimal digits only, and all of s: "7x" stops before the end, "65536" is out of range, and
// a sign or leading space is no digit. Each returns false.
bool parse_u16(std::string_view s, uint16_t& out) {
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string name_problem(const std::string& name) {
    // size() counts bytes, which equal characters for any name that also passes the loop below,
    // since that admits ASCII only.
    if (name.empty() || name.size() > 64) return "must have 1 to 64 characters";
    for (const char c : name) {
        // '/', '+' and '#' are left out, so a name stays one topic level and can never act as a
        // wildcard.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return "may hold only letters, digits, '_', '-' and '.'";
    }
    // A machine of this name would publish under the same level as the collector's own
    // PREFIX/collector topics.
    if (name == "collector") return "is the collector's own topic";
    return "";
}

namespace {

// Builds one machine from its table. The code relies on c.fail not returning: a pointer is
// dereferenced right after the null check that fails.
Machine read_machine(const Checker& c, const toml::table& t) {
    c.only_keys(t, {"name", "link", "interval_ms", "timeout_ms", "index", "read", "e_parameters", "l_variables"},
                "[[machine]]");
    Machine m;
    const auto* name = t.get("name");
    if (!name) c.fail(t.source(), "[[machine]] has no name");
    m.name = c.text(*name, "name");
    if (const std::string p = name_problem(m.name); !p.empty())
        c.fail(name->source(), "machine name '" + m.name + "' " + p);

    const auto* link = t.get("link");
    if (!link) c.fail(t.source(), "machine '" + m.name + "' has no link");
    m.link = c.text(*link, "link");
    if (const std::string p = address_problem(m.link); !p.empty()) {
        c.fail(link->source(), "machine '" + m.name + "': bad link address '" + m.link + "': " + p);
    }

    if (const auto* n = t.get("interval_ms")) {
        m.intervalMs = c.number(*n, "interval_ms", kShortestIntervalMs, kLongestIntervalMs);
    }
    // Has to follow interval_ms, since the default is capped by it: an interval shorter than the
    // link's default time-out becomes the time-out. An explicit timeout_ms then replaces it and is
    // not held to the interval.
    m.timeoutMs = default_timeout_ms(m.intervalMs);
    if (const auto* n = t.get("timeout_ms")) {
        m.timeoutMs = c.number(*n, "timeout_ms", olmixlink::kShortestTimeoutMs, olmixlink::kLongestTimeoutMs);
    }
    if (const auto* n = t.get("index")) m.index = c.number(*n, "index", 0, 0xFFFF);

    // Shared by the three lists below, so an item may appear once per machine whichever list names
    // it. "status" together with "positions" fails, because the set already holds that item.
    std::set<std::string> items;
    const auto add = [&](const toml::node& where, Read r) {
        if (!items.insert(r.item).second) c.fail(where.source(), "machine '" + m.name + "' reads " + r.item + " twice");
        m.reads.push_back(std::move(r));
    };
    if (const auto* n = t.get("read")) {
        for (const toml::node& e : c.array(*n, "read")) {
            const std::string set = c.text(e, "read entry");
            // One name may give several reads, as "status" does; an empty result is how an unknown
            // name shows.
            const std::vector<Read> reads = named_set(set);
            if (reads.empty()) {
                c.fail(e.source(), "unknown read '" + set + "' (" + read_names() + ")");
            }
            for (const Read& r : reads) add(e, r);
        }
    }
    if (const auto* n = t.get("e_parameters")) {
        for (const toml::node& e : c.array(*n, "e_parameters")) {
            // Entries are text because as TOML floats 3.1 and 3.10 would be the same number,
            // though they name different parameters.
            const std::string s = c.text(e, "e_parameters entry");
            const size_t dot = s.find('.');
            // The two parses in the condition fill in ref1 and ref2. The dot is tested first,
            // since npos + 1 wraps to 0. Only the first dot splits, so "3.7.1" leaves "7.1", which
            // parse_u16 refuses.
            Read r{ReadKind::EParameter, 0, 0, ""};
            if (dot == std::string::npos || !parse_u16(std::string_view(s).substr(0, dot), r.ref1) ||
                !parse_u16(std::string_view(s).substr(dot + 1), r.ref2)) {
                c.fail(e.source(), "E parameter '" + s + "' is not FAMILY.NUMBER (each 0 to 65535)");
            }
            // The item is rebuilt from the numbers rather than copied from s, so "03.7" and "3.7"
            // both become "E3.7" and the second is caught as a duplicate.
            r.item = "E";
            r.item += std::to_string(r.ref1);
            r.item += '.';
            r.item += std::to_string(r.ref2);
            add(e, r);
        }
    }
    if (const auto* n = t.get("l_variables")) {
        for (const toml::node& e : c.array(*n, "l_variables")) {
            Read r{ReadKind::LVariable, 0, 0, ""};
            // The range given to number() keeps the cast from losing bits. The group, ref1, stays
            // 0.
            r.ref2 = static_cast<uint16_t>(c.number(e, "l_variables entry", 0, 0xFFFF));
            r.item = "L";
            r.item += std::to_string(r.ref2);
            add(e, r);
        }
    }
    // Only a machine with no reads at all gets the status set; one that lists just e_parameters
    // reads just those. An empty `read` list counts as none.
    if (m.reads.empty()) m.reads = named_set("status");
    return m;
}

Mqtt read_mqtt(const Checker& c, const toml::table& t) {
    c.only_keys(t,
                {"url", "username", "password", "password_file", "client_id", "tls_ca_file", "tls_cert_file",
                 "tls_key_file", "keepalive_s"},
                "[mqtt]");
    Mqtt m;
    m.where = c.path() + ":" + std::to_string(t.source().begin.line);
    // A missing url is no error here and leaves urls empty, as the command line can name the
    // broker too.
    if (const auto* n = t.get("url")) {
        // One url, or the nodes of a clustered broker.
        if (const auto* list = n->as_array()) {
            for (const toml::node& u : *list) m.urls.push_back(c.text(u, "url"));
            if (m.urls.empty()) c.fail(n->source(), "url must name at least one broker");
        } else {
            m.urls.push_back(c.text(*n, "url"));
        }
        // The url check knows nothing of the file, so its reason is caught and reported again at
        // the source of the url value.
        try {
            check_broker_urls(m.urls);
        } catch (const std::invalid_argument& e) {
            c.fail(n->source(), e.what());
        }
    }
    if (const auto* n = t.get("username")) m.username = c.text(*n, "username");
    if (const auto* n = t.get("password")) m.password = c.text(*n, "password");
    if (const auto* n = t.get("password_file")) {
        if (t.get("password")) c.fail(n->source(), "give password or password_file, not both");
        const std::string file = c.text(*n, "password_file");
        std::string problem;
        m.password = read_regular_file(file, problem);
        if (!problem.empty()) c.fail(n->source(), "password_file '" + file + "': " + problem);
        // find gives npos when there is no line end, and erase(npos) would throw; min turns it
        // into size(), which erases nothing. For "abc\n" it erases from 3.
        m.password.erase(std::min(m.password.find('\n'), m.password.size()));  // its first line
    }
    if (const auto* n = t.get("client_id")) m.clientId = c.text(*n, "client_id");
    if (const auto* n = t.get("tls_ca_file")) m.caFile = c.text(*n, "tls_ca_file");
    if (const auto* n = t.get("tls_cert_file")) m.certFile = c.text(*n, "tls_cert_file");
    if (const auto* n = t.get("tls_key_file")) m.keyFile = c.text(*n, "tls_key_file");
    // Differing emptiness means exactly one was given. An empty string counts as not given.
    if (m.certFile.empty() != m.keyFile.empty()) c.fail(t.source(), "tls_cert_file and tls_key_file go together");
    if (const auto* n = t.get("keepalive_s")) m.keepaliveS = c.number(*n, "keepalive_s", 5, 3600);
    return m;
}

}  // namespace

std::vector<Read> named_set(const std::string& name) {
    std::vector<Read> reads;
    for (const status_set::Entry& e : status_set::kEntries) {
        // "status" matches each entry, any other name only the entry with that item. The reads
        // come out in table order.
        if (name == "status" || name == e.item) reads.push_back(Read{kind_of(e.read), 0, 0, e.item});
    }
    return reads;
}

std::string address_problem(const std::string& a) {
    if (olmixlink::parse_address(a)) return "";
    return "not " + olmixlink::address_forms();
}

// Splits the url in steps: scheme, then prefix after the first '/', then host and port. Each part
// is checked before the result is returned.
BrokerUrl parse_broker_url(const std::string& url) {
    BrokerUrl b;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        b.tls = true;
        // Set before the port is parsed, so that a port in the url still replaces it.
        b.port = 8883;
    } else {
        throw std::invalid_argument("not mqtt://HOST:PORT/PREFIX or mqtts://HOST:PORT/PREFIX");
    }
    const size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    b.prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    while (!b.prefix.empty() && b.prefix.back() == '/') b.prefix.pop_back();
    if (b.prefix.empty()) b.prefix = "olmix";
    if (b.prefix.find_first_of("+#") != std::string::npos || b.prefix.front() == '/' ||
        b.prefix.find("//") != std::string::npos) {
        throw std::invalid_argument("the prefix may not hold '+', '#' or empty levels");
    }
    // A topic is UTF-8 (the broker refuses any other), and holds no control
    // character (C0, DEL or C1), as MQTT asks.
    if (!utf8::is_valid(b.prefix.begin(), b.prefix.end()) || !no_control_characters(b.prefix)) {
        throw std::invalid_argument("the prefix must be UTF-8 without control characters");
    }
    // Holds for a plain host only; a bracketed IPv6 address has colons of its own, so the branch
    // below finds the port's colon anew.
    size_t colon = hostPort.rfind(':');
    if (!hostPort.empty() && hostPort.front() == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos) throw std::invalid_argument("unclosed [ in the host");
        b.host = hostPort.substr(1, close - 1);
        // Only a colon right after the bracket starts a port: in "[::1]:1884" close is 4, the host
        // is "::1" and colon is 5. Any other text after the bracket, as in "[::1]x", is refused.
        colon = close + 1 < hostPort.size() && hostPort[close + 1] == ':' ? close + 1 : std::string::npos;
        if (colon == std::string::npos && close + 1 != hostPort.size()) throw std::invalid_argument("bad host");
    } else {
        b.host = hostPort.substr(0, colon);
    }
    if (colon != std::string::npos) {
        uint16_t port = 0;
        // A colon with nothing after it fails too, as parse_u16 refuses empty text; without a
        // colon the scheme's port stands.
        if (!parse_u16(std::string_view(hostPort).substr(colon + 1), port) || port == 0) {
            throw std::invalid_argument("port must be 1 to 65535");
        }
        b.port = port;
    }
    if (b.host.empty()) throw std::invalid_argument("no host");
    if (!olmixlink::host_is_plain(b.host)) {
        throw std::invalid_argument("the host must be printable ASCII without spaces or brackets");
    }
    return b;
}

void check_broker_urls(const std::vector<std::string>& urls) {
    std::optional<std::string> prefix;
    for (const std::string& u : urls) {
        BrokerUrl b;
        try {
            b = parse_broker_url(u);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("bad broker url '" + u + "': " + e.what());
        }
        if (prefix && *prefix != b.prefix) {
            throw std::invalid_argument("the broker urls differ in their prefix ('" + *prefix + "', '" + b.prefix +
                                        "'): they are nodes of one broker");
        }
        prefix = b.prefix;
    }
}

Shard parse_shard(const std::string& text) {
    const size_t slash = text.find('/');
    const std::string_view whole(text);
    // N is read first because it is the upper bound for K: "3/2" gives N = 2 and then refuses 3. A
    // missing slash or a bad N leaves k empty as well, so one throw covers all cases.
    const auto n =
        slash == std::string::npos ? std::nullopt : olmixlink::parse_decimal(whole.substr(slash + 1), 1, 1000);
    const auto k = n ? olmixlink::parse_decimal(whole.substr(0, slash), 1, *n) : std::nullopt;
    if (!k) throw std::invalid_argument("expected K/N with N from 1 to 1000 and K from 1 to N, as 1/2");
    return Shard{*k, *n};
}

bool in_shard(const std::string& machine, Shard s) {
    // The hash is written out because std::hash may differ between builds, and collectors that
    // disagreed would poll a machine twice or not at all.
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    // The unsigned char keeps a byte above 0x7F from being sign-extended, and the product wraps
    // modulo 2^64 as the hash intends.
    for (const unsigned char c : machine) h = (h ^ c) * 1099511628211ull;
    // K counts from 1 and remainders from 0: with N = 3, a remainder of 0 falls to K = 1 and 2 to
    // K = 3. For one N, each name has exactly one K.
    return h % s.n == s.k - 1;
}

Config parse_config(const std::string& text, const std::string& path) {
    const Checker c(path);
    const toml::table root = parse_toml(c, text);
    c.only_keys(root,
                {"name", "snapshot_interval_ms", "stats_interval_ms", "threads", "backlog_bytes", "mqtt", "machine"},
                "the file");
    Config config;
    if (const auto* n = root.get("name")) {
        config.name = c.text(*n, "name");
        if (const std::string p = name_problem(config.name); !p.empty()) {
            c.fail(n->source(), "collector name '" + config.name + "' " + p);
        }
    }
    if (const auto* n = root.get("snapshot_interval_ms")) {
        config.snapshotIntervalMs = c.number(*n, "snapshot_interval_ms", 1000, 86400000);
    }
    if (const auto* n = root.get("stats_interval_ms")) {
        config.statsIntervalMs = c.number(*n, "stats_interval_ms", 1000, 86400000);
    }
    if (const auto* n = root.get("threads")) config.threads = c.number(*n, "threads", 1, kMostThreads);
    if (const auto* n = root.get("backlog_bytes")) {
        config.backlogBytes = c.number(*n, "backlog_bytes", 65536, 4294967295);
    }
    if (const auto* n = root.get("mqtt")) {
        const auto* t = n->as_table();
        if (!t) c.fail(n->source(), "mqtt must be a table: [mqtt]");
        config.mqtt = read_mqtt(c, *t);
    }
    const auto* machines = root.get("machine");
    if (!machines) c.fail(1, "no machine: add a [[machine]] table with a name and a link");
    const auto* list = machines->as_array();
    // A single [machine] table is no array and stops here. The loop below dereferences as_table()
    // on the strength of this check.
    if (!list || !list->is_array_of_tables()) c.fail(machines->source(), "machine must be tables: [[machine]]");
    std::map<std::string, uint32_t> seen;
    for (const toml::node& n : *list) {
        const toml::table& t = *n.as_table();
        Machine m = read_machine(c, t);
        // The name is known to be there, since read_machine fails without one.
        const uint32_t line = t.get("name")->source().begin.line;
        if (const auto it = seen.find(m.name); it != seen.end()) {
            c.fail(line, "duplicate machine name '" + m.name + "' (first on line " + std::to_string(it->second) + ")");
        }
        // Must come before the push_back, which moves m and its name away.
        seen.emplace(m.name, line);
        config.machines.push_back(std::move(m));
    }
    if (config.machines.empty()) c.fail(machines->source(), "no machine");
    return config;
}

Config load_config(const std::string& path) {
    std::string problem;
    const std::string text = read_regular_file(path, problem);
    // No line applies to a file that could not be read; 0 keeps the FILE:LINE: REASON form.
    if (!problem.empty()) throw ConfigError(path + ":0: " + problem);
    return parse_config(text, path);
}

Config config_for_link(const std::string& link, uint32_t intervalMs) {
    if (const std::string p = address_problem(link); !p.empty()) {
        throw ConfigError("--link: bad link address '" + link + "': " + p);
    }
    Config config;
    Machine m;
    // A tcp address gives the fixed name "machine"; others keep their text, with characters a name
    // may not hold replaced, so "sim:3" becomes "sim-3".
    m.name = link.rfind("tcp:", 0) == 0 ? "machine" : link;
    for (char& ch : m.name) {
        // With a single character, neither the length rule nor the reserved name can apply, so
        // name_problem tests just the character set.
        if (!name_problem(std::string(1, ch)).empty()) ch = '-';
    }
    m.link = link;
    m.intervalMs = intervalMs;
    m.timeoutMs = default_timeout_ms(intervalMs);
    m.reads = named_set("status");
    config.machines.push_back(std::move(m));
    return config;
}

}  // namespace olmix::collect
