// SPDX-License-Identifier: MIT
// The collector's configuration: the machines to poll, what to read from
// each, and where to publish. Read from a TOML file, or made for one link
// address given on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace olmix::collect {

// One reading of a machine, published as one item: a read of the status set
// (olmix-cli/status_set.h), an E parameter or an L variable.
enum class ReadKind { Name, Positions, Spindle, CurrentBlock, GFunctions, MFunctions, EParameter, LVariable };

struct Read {
    ReadKind kind;
    uint16_t ref1 = 0;  // E parameter family, L variable group
    uint16_t ref2 = 0;  // E parameter or L variable number
    std::string item;   // its name in the output: "spindle", "E3.7", "L0"
};

// A machine's poll interval, in the file and on the command line.
inline constexpr uint32_t kShortestIntervalMs = 10;
inline constexpr uint32_t kLongestIntervalMs = 86'400'000;

struct Machine {
    std::string name;
    std::string link;  // link address: sim, sim:N or tcp:HOST:PORT
    uint32_t intervalMs = 1000;
    uint32_t timeoutMs = 1000;  // the link's time-out for this machine, at most one interval by default
    uint32_t index = 0;         // the controller index of every read
    std::vector<Read> reads;
};

struct Mqtt {
    // mqtt://HOST:PORT/PREFIX or mqtts://...: the nodes of one broker, tried
    // in turn, all with the same prefix.
    std::vector<std::string> urls;
    std::string username;
    std::string password;
    std::string clientId;
    std::string caFile;    // TLS: the broker's certificate authority
    std::string certFile;  // TLS: the collector's own certificate and key
    std::string keyFile;
    uint32_t keepaliveS = 10;
    std::string where;  // "FILE:LINE" of the [mqtt] table, for messages
};

struct Config {
    // The collector's name among several: its topics are
    // PREFIX/collector/NAME/state and /stats. Empty: PREFIX/collector/state.
    std::string name;
    std::vector<Machine> machines;
    uint32_t snapshotIntervalMs = 60000;  // full snapshot of every item
    uint32_t statsIntervalMs = 10000;     // the collector's counts, also at start
    uint32_t threads = 0;                 // poller threads; 0: one per core, at most one per machine
    uint64_t backlogBytes = 64ull << 20;  // kept for the broker while it is away, for all machines together
    std::optional<Mqtt> mqtt;
};

inline constexpr uint32_t kMostThreads = 256;

// Empty when `name` can be a machine's or a collector's name, a topic level
// of its own; otherwise why not.
std::string name_problem(const std::string& name);

// One of N collectors sharing a configuration: K from 1 to N.
struct Shard {
    uint32_t k = 1;
    uint32_t n = 1;
};
// "K/N"; throws std::invalid_argument with the reason.
Shard parse_shard(const std::string& text);
// Whether `machine` falls to shard `s`: by a hash of its name, the same in
// every collector and every run.
bool in_shard(const std::string& machine, Shard s);

// A file that cannot be used: `what()` is "FILE:LINE: REASON".
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the whole file; throws ConfigError.
Config load_config(const std::string& path);
// The same from text, `path` naming it in messages.
Config parse_config(const std::string& text, const std::string& path);

// One machine on `link`, reading the status set; throws ConfigError for a
// bad address.
Config config_for_link(const std::string& link, uint32_t intervalMs);

// The reads of a named set ("status", "positions", ...); empty if no set has
// that name.
std::vector<Read> named_set(const std::string& name);

// Where to publish: from mqtt://HOST:PORT/PREFIX (port 1883 if left out) or
// mqtts://HOST:PORT/PREFIX (TLS, port 8883). PREFIX may hold several levels;
// "olmix" if left out.
struct BrokerUrl {
    std::string host;
    int port = 1883;
    std::string prefix;
    bool tls = false;
};
// Throws std::invalid_argument with the reason.
BrokerUrl parse_broker_url(const std::string& url);
// The same for every url of a list, which must share one prefix.
void check_broker_urls(const std::vector<std::string>& urls);

// Empty when `address` is a link address the link library opens, otherwise
// why it is not.
std::string address_problem(const std::string& address);

}  // namespace olmix::collect
