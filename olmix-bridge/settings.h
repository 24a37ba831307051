// SPDX-License-Identifier: MIT
// What olmix-bridge serves, from its command line or a TOML file:
//
//   olmix-bridge --library PATH (--open ADDRESS | --handle N) [--bind ADDR]
//                [--port P] [--allow CIDR]... [--allow-writes] [--timeout MS]
//                [--insecure-plaintext] [--max-connections N]
//                [--frame-timeout-ms N] [--idle-timeout-ms N]
//   olmix-bridge --config FILE
//
// The bridge listens on loopback unless told otherwise; a bind address that
// is not loopback is refused unless --insecure-plaintext says that the
// links may travel unencrypted, and is then warned of at start. Each
// controller's clients come from loopback alone unless its allow-list
// names other networks.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "allow_list.h"

namespace olmixbridge {

inline constexpr uint16_t kDefaultPort = 47900;
inline constexpr uint32_t kDefaultTimeoutMs = 3000;

struct ControllerSettings {
    std::string name = "controller";
    uint16_t port = kDefaultPort;    // 0: a free one
    std::optional<uint32_t> handle;  // passed to the library as the link handle
    std::string open;                // else opened with the library's OlmixLinkOpen
    std::vector<Network> allow;      // empty: loopback alone
    bool writes = false;
    uint32_t timeoutMs = kDefaultTimeoutMs;
};

struct Settings {
    std::string library;
    std::string bind = "127.0.0.1";
    bool insecurePlaintext = false;
    std::string tlsCert, tlsKey, tlsClientCa;  // serve inside TLS; require client certificates of this CA
    std::vector<ControllerSettings> controllers;
    // The frame server's bounds, as olmix-sim's.
    unsigned long maxConnections = 1024;
    unsigned long frameTimeoutMs = 5000;
    unsigned long idleTimeoutMs = 600000;
};

// A command line or file the bridge cannot serve; exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Command { Serve, Help, Version };

// Reads the arguments after the program's name; throws UsageError.
Command parse_command_line(const std::vector<std::string>& arguments, Settings& settings);

// Reads a TOML file, refusing with "FILE:LINE: reason"; throws UsageError.
// Keys: library, bind, insecure_plaintext, and [[controller]] tables of
// name, port, handle or open, allow, writes, timeout_ms.
Settings parse_config(const std::string& text, const std::string& path);
Settings load_config(const std::string& path);

// Whether `address` names loopback (127.0.0.0/8, ::1, localhost).
bool is_loopback(const std::string& address);

// Why the bind address may not serve, or empty; a warning to give at start
// in `warning`.
std::string bind_problem(const Settings& settings, std::string& warning);

extern const char kUsage[];

}  // namespace olmixbridge
