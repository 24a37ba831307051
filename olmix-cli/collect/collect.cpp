// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/collect.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "olmix-cli/collect/config.h"
#include "olmix-cli/collect/log.h"
#include "olmix-cli/collect/output.h"
#include "olmix-cli/collect/poller.h"

namespace olmix::collect {
namespace {

constexpr int kExitUsage = 2;

constexpr char kHelp[] = R"(usage: olmix collect [--config FILE] [--mqtt URL]
       olmix collect [--link ADDRESS] [--interval MS] [--mqtt URL]

Polls every machine of the configuration at its own interval, one thread and
one session per machine, and hands on what changed: one JSON object per line
on stdout, or with --mqtt (or [mqtt] url in the file) retained messages to an
MQTT broker. Read-only: it sends no write, rename, text command or block
write to any machine.

Options (before or after `collect`, as --name value or --name=value):
  --config FILE   the machines and what to read from each (TOML)
  --link ADDRESS  without --config: one machine on ADDRESS (default sim, the
                  simulated controller inside the link library; sim:N with
                  N 0 to 999, tcp:HOST:PORT), reading the status set
  --interval MS   its poll interval, decimal ms from 10 to 86400000
                  (default 1000)
  --mqtt URL      mqtt://HOST:PORT/PREFIX, or mqtts:// for TLS; overrides
                  the file's [mqtt] url
  -h, --help      this text

stdout: {"machine":M,"item":I,"value":V,"timestamp":T} for each item that
changed, all of them at each snapshot, and item "state" with value "online"
or "offline" when a machine's state changes. A read that the controller
refused has value null and its status word in "status".

MQTT: PREFIX/MACHINE/ITEM holds {"value":V,"timestamp":T}, retained, sent
when it changed and at each snapshot; PREFIX/MACHINE/state and
PREFIX/collector/state hold online or offline (each connection's last will
is offline); PREFIX/collector/stats holds polls, misses, failed polls,
dropped messages and the items whose reads the controller refuses. User name and password come from the file or from
OLMIX_MQTT_USERNAME and OLMIX_MQTT_PASSWORD.

SIGINT and SIGTERM stop polling, publish offline and end with status 0.
Exit status 2: a bad command line, or a configuration that cannot be used
(the message names its file, line and reason).
)";

int usage_error(const std::string& message) {
    log_line(message);
    std::fputs("Try 'olmix collect --help'.\n", stderr);
    return kExitUsage;
}

// Returns an error text, empty when the options go together.
std::string options_problem(const CollectOptions& o) {
    if (o.config && (o.link || o.intervalMs)) {
        return "--link and --interval are for collecting without --config; the file names each machine's link and "
               "interval";
    }
    return "";
}

void fill_from_environment(Mqtt& m) {
    if (const char* u = std::getenv("OLMIX_MQTT_USERNAME"); u && m.username.empty()) m.username = u;
    if (const char* p = std::getenv("OLMIX_MQTT_PASSWORD"); p && m.password.empty()) m.password = p;
}

// The configuration the command line names, ready to run; throws
// ConfigError, or std::invalid_argument for a bad --mqtt url.
Config configuration(const CollectOptions& args) {
    Config config = args.config
                        ? load_config(*args.config)
                        : config_for_link(args.link.value_or("sim"), args.intervalMs.value_or(Machine{}.intervalMs));
    if (args.mqtt) {
        if (!config.mqtt) config.mqtt.emplace();
        config.mqtt->url = *args.mqtt;
    }
    if (config.mqtt) {
        if (config.mqtt->url.empty()) throw ConfigError(config.mqtt->where + ": [mqtt] has no url, and no --mqtt was given");
        parse_broker_url(config.mqtt->url);
        fill_from_environment(*config.mqtt);
    }
    return config;
}

// Every thread started from here on leaves SIGINT and SIGTERM to the
// caller, which waits for them.
sigset_t block_stop_signals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

std::vector<MachineCounts> all_counts(const std::vector<std::unique_ptr<Poller>>& pollers, const Output& output) {
    std::vector<MachineCounts> counts;
    for (const auto& p : pollers) {
        MachineCounts c = p->counts();
        c.dropped = output.dropped(c.name);
        counts.push_back(c);
    }
    return counts;
}

void log_totals(const std::vector<MachineCounts>& counts) {
    MachineCounts total;
    for (const MachineCounts& c : counts) {
        total.polls += c.polls;
        total.failed += c.failed;
        total.misses += c.misses;
        total.dropped += c.dropped;
    }
    log_line(std::to_string(counts.size()) + " machines, " + std::to_string(total.polls) + " polls, " +
             std::to_string(total.failed) + " failed, " + std::to_string(total.misses) + " misses, " +
             std::to_string(total.dropped) + " dropped");
}

// Polls until SIGINT or SIGTERM, publishing the counts at each snapshot
// interval; then, within a second, the pollers finish the read in progress
// and every machine and the collector go offline.
void poll_until_stopped(const Config& config, Output& output, const sigset_t& stopSignals) {
    std::vector<std::unique_ptr<Poller>> pollers;
    for (const Machine& m : config.machines) {
        pollers.push_back(std::make_unique<Poller>(m, output.machine(m), config.snapshotIntervalMs));
    }
    for (auto& p : pollers) p->start();

    const timespec period{static_cast<time_t>(config.snapshotIntervalMs / 1000),
                          static_cast<long>(config.snapshotIntervalMs % 1000) * 1000000L};
    for (;;) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &period);
        if (signal == SIGINT || signal == SIGTERM) break;
        output.counts(all_counts(pollers, output));
    }

    const auto start = std::chrono::steady_clock::now();
    for (auto& p : pollers) p->stop();
    bool ended = true;
    for (auto& p : pollers) ended = p->wait(start + std::chrono::milliseconds(400)) && ended;
    const std::vector<MachineCounts> counts = all_counts(pollers, output);
    output.counts(counts);
    output.finish(start + std::chrono::milliseconds(850));
    log_totals(counts);
    if (!ended) {
        // A poller still inside a read waits for its link's time-out; the
        // process does not.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
}

}  // namespace

void print_collect_help(std::ostream& out) { out << kHelp; }

int collect(const CollectOptions& args) {
    if (const std::string e = options_problem(args); !e.empty()) return usage_error(e);

    Config config;
    try {
        config = configuration(args);
    } catch (const ConfigError& e) {
        log_line(e.what());
        return kExitUsage;
    } catch (const std::invalid_argument& e) {
        log_line("--mqtt: bad broker url '" + *args.mqtt + "': " + e.what());
        return kExitUsage;
    }

    const sigset_t stopSignals = block_stop_signals();
    std::unique_ptr<Output> output;
    try {
        output = config.mqtt ? mqtt_output(*config.mqtt, config) : stdout_output();
    } catch (const std::exception& e) {
        log_line(e.what());
        return 1;
    }
    poll_until_stopped(config, *output, stopSignals);
    std::fflush(stdout);
    return 0;
}

}  // namespace olmix::collect
