// SPDX-License-Identifier: MIT
// `olmix collect`: polls a row of machines and publishes what changed.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace olmix::collect {

// The command line's part, as the olmix command read it.
struct CollectOptions {
    std::optional<std::string> config;   // the configuration file
    std::optional<std::string> link;     // without a file: one machine on it
    std::optional<uint32_t> intervalMs;  // and its poll interval
    std::optional<std::string> mqtt;     // the broker, over the file's: URL or URL,URL,...
    std::optional<std::string> name;     // the collector's name, over the file's
    std::optional<std::string> shard;    // K/N: this collector's part of the machines
    std::optional<uint32_t> threads;     // poller threads, over the file's
    bool check = false;                  // reach everything once, report, end
};

// Returns the exit status: 0 after SIGINT or SIGTERM with everything polled
// delivered, 3 when some of it was not, 1 when the output cannot be set up
// or a check failed, 2 for a bad command line or configuration.
int collect(const CollectOptions& options);

// `olmix collect --help`.
void print_collect_help(std::ostream& out);

}  // namespace olmix::collect
