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
    std::string url;  // mqtt://HOST:PORT/PREFIX or mqtts://...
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
    std::vector<Machine> machines;
    uint32_t snapshotIntervalMs = 60000;  // full snapshot of every item
    uint32_t backlog = 10000;             // messages kept per machine while the broker is away
    std::optional<Mqtt> mqtt;
};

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

// Empty when `address` is a link address the link library opens, otherwise
// why it is not.
std::string address_problem(const std::string& address);

}  // namespace olmix::collect
