// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/collect.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include "olmix-cli/collect/mqtt_client.h"
#include "olmix-cli/collect/output.h"
#include "olmix-cli/collect/poller.h"
#include "olmix/olmixlink.h"

namespace olmix::collect {
namespace {

using namespace std::chrono_literals;

// Runs olmix collect: settles the configuration, then either checks each machine and broker once
// or polls until a stop signal. collect builds a Config from options and file, makes an Output for
// MQTT or stdout, and gives both to poll_until_stopped, where a PollerPool works through one
// MachinePoll per machine. The MachinePolls hand results to the Output, while the calling thread
// only publishes counts and waits for signals. Stop signals must be blocked before the threads
// start. A check takes the same path to the machines with an Output that discards everything.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUndelivered = 3;

// The limits, defaults and exit statuses in it are plain text, so a change to one of them has to
// be made here as well.
constexpr char kHelp[] = R"(usage: olmix collect [--config FILE] [--mqtt URL[,URL...]] [--name NAME]
                     [--shard K/N] [--threads N] [--check]
       olmix collect [--link ADDRESS] [--interval MS] [--mqtt URL]

Polls every machine of the configuration at its own interval and hands on
what changed: one JSON object per line on stdout, or with --mqtt (or [mqtt]
url in the file) retained messages to an MQTT broker over one session. A few
threads poll all machines, each keeping many polls going at once, so that a
slow or dead machine delays no other. Read-only: it sends no write, rename,
text command or block write to any machine.

Options (before or after `collect`, as --name value or --name=value):
  --config FILE   the machines and what to read from each (TOML)
  --link ADDRESS  without --config: one machine on ADDRESS (default sim, the
                  simulated controller inside the link library; sim:N with
                  N 0 to 999, tcp:HOST:PORT), reading the status set
  --interval MS   its poll interval, decimal ms from 10 to 86400000
                  (default 1000)
  --mqtt URL      mqtt://HOST:PORT/PREFIX, or mqtts:// for TLS; several,
                  separated by commas, are the nodes of one broker, tried in
                  turn; overrides the file's [mqtt] url
  --name NAME     this collector's name, over the file's name: its topics
                  are PREFIX/collector/NAME/state and /stats
  --shard K/N     poll only the machines that fall to part K of N, by a hash
                  of their names: N collectors with one file cover every
                  machine once (needs a name)
  --threads N     poller threads, 1 to 256 (default one per core)
  --check         check the file, reach each machine and the broker once,
                  say how each went, and end: 0 when all were reached
  -h, --help      this text

stdout: {"machine":M,"item":I,"value":V,"timestamp":T} for each item that
changed, all of them at each snapshot, and item "state" with value "online"
or "offline" when a machine's state changes. A read that the controller
refused has value null and its status word in "status".

MQTT: PREFIX/MACHINE/ITEM holds {"value":V,"timestamp":T}, retained, sent
when it changed and at each snapshot; PREFIX/MACHINE/state holds online or
offline. PREFIX/collector/state (PREFIX/collector/NAME/state for a named
collector) holds the collector's state; the broker sets it offline when the
collector's session ends without a goodbye. A machine's state is valid only
while its collector's state is online. PREFIX/collector[/NAME]/stats holds,
at start and then every stats_interval_ms, each machine's polls, misses,
failed polls, dropped and unpublished messages and the items whose reads the
controller refuses. User name and password come from the file or from
OLMIX_MQTT_USERNAME and OLMIX_MQTT_PASSWORD.

stderr: timestamped lines with a level (info, warning, error) for the broker
coming and going, each message dropped or refused (at most one line a
second for each kind, the rest counted) and refused reads.

SIGINT and SIGTERM stop polling, publish every machine and the collector
offline and end. Exit status: 0 when everything polled was delivered, 3 when
some of it was dropped, refused or not acknowledged by the broker (the last
line counts it), 1 when the output cannot be set up or a check failed, 2 for
a bad command line or a configuration that cannot be used (the message names
its file, line and reason).
)";

// For options that do not go together. Errors found later, in the configuration, are logged
// without the hint, though they share the exit status.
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
    if (o.name) {
        // name_problem returns a text to put after the name; an empty one means that the name will
        // do.
        if (const std::string p = name_problem(*o.name); !p.empty()) return "--name: '" + *o.name + "' " + p;
    }
    if (o.shard) {
        try {
            // Parsed only to see whether it throws. configuration parses the same text again, and
            // collect reports a std::invalid_argument from there as a bad --mqtt url, so a bad
            // shard has to be caught here.
            parse_shard(*o.shard);
        } catch (const std::invalid_argument& e) {
            return "--shard: '" + *o.shard + "': " + e.what();
        }
    }
    return "";
}

// Gives at least one element: a,bc gives a and bc, a trailing comma adds an empty string, and an
// empty text gives one empty string. Empty pieces are kept for the url check to judge.
std::vector<std::string> split_urls(const std::string& text) {
    std::vector<std::string> urls;
    size_t from = 0;
    for (size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1) {
        urls.push_back(text.substr(from, comma - from));
    }
    urls.push_back(text.substr(from));
    return urls;
}

// The file's values win, and user name and password are filled apart from each other, so one may
// come from the file and the other from the environment. A variable set to nothing changes
// nothing.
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
    // Replaces the urls as a whole but keeps the rest of the file's [mqtt] section, such as its
    // user name. Without such a section one is made, which alone turns on MQTT output.
    if (args.mqtt) {
        if (!config.mqtt) config.mqtt.emplace();
        config.mqtt->urls = split_urls(*args.mqtt);
    }
    if (config.mqtt) {
        // Only a file can lead here, as split_urls gives at least one element.
        if (config.mqtt->urls.empty()) {
            throw ConfigError(config.mqtt->where + ": [mqtt] has no url, and no --mqtt was given");
        }
        check_broker_urls(config.mqtt->urls);
        fill_from_environment(*config.mqtt);
    }
    // Must come before the shard is handled, which asks for the final name, from the file or the
    // option.
    if (args.name) config.name = *args.name;
    if (args.threads) config.threads = *args.threads;
    if (args.shard) {
        const Shard shard = parse_shard(*args.shard);
        if (config.name.empty()) {
            throw ConfigError("--shard " + *args.shard +
                              ": give this collector a name (name in the file or --name), so that each part has "
                              "topics of its own");
        }
        // Can leave no machine at all, which collect tests for. Later indexes and counts refer to
        // the machines that remain.
        std::erase_if(config.machines, [&](const Machine& m) { return !in_shard(m.name, shard); });
    }
    return config;
}

// Every thread started from here on leaves SIGINT and SIGTERM to the
// caller, which waits for them.
sigset_t block_stop_signals() {
    // A new thread inherits the signal mask, so this has to run before the output and the pool are
    // made; a thread started earlier could take the signal and end the process without the offline
    // messages. sigtimedwait also needs the signals blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a closed pipe or connection then fails with an error the writer can handle, where
    // the default action would end the process.
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

std::vector<MachineCounts> all_counts(const std::vector<std::unique_ptr<MachinePoll>>& machines, const Output& output,
                                      OutputCounts& outputCounts) {
    std::vector<MachineCounts> counts;
    for (const auto& m : machines) counts.push_back(m->counts());
    // add_losses gets the fresh list by reference and may change it in place before it is
    // returned; the output's own counts go to the caller through outputCounts.
    outputCounts = output.add_losses(counts);
    return counts;
}

// The closing line; true when nothing was lost on the way out.
bool log_totals(const std::vector<MachineCounts>& counts, bool delivered) {
    // The sums serve the line alone. The result is the delivered flag as passed in, so failed
    // polls and misses by themselves do not change the exit status.
    MachineCounts total;
    for (const MachineCounts& c : counts) {
        total.polls += c.polls;
        total.failed += c.failed;
        total.misses += c.misses;
        total.dropped += c.dropped;
        total.unpublished += c.unpublished;
    }
    const std::string line = std::to_string(counts.size()) + " machines, " + std::to_string(total.polls) + " polls, " +
                             std::to_string(total.failed) + " failed, " + std::to_string(total.misses) + " misses, " +
                             std::to_string(total.dropped) + " dropped, " + std::to_string(total.unpublished) +
                             " unpublished" + (delivered ? "" : "; not everything polled was delivered");
    log_event(delivered ? Level::Info : Level::Error, line);
    return delivered;
}

// A machine needs a descriptor for its link: the soft limit goes up to the
// hard one, and a fleet that still does not fit is told.
void make_room_for_links(size_t machines) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read again because setrlimit may have failed: the test below must use the limit in
        // force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Beyond one descriptor per machine, 64 are kept for other uses: a limit of 1024 takes 960
    // machines in silence and reports 961. It is only logged, and the run goes on.
    if (machines + 64 > limit.rlim_cur) {
        log_event(Level::Error, std::to_string(machines) + " machines need more descriptors than the limit of " +
                                    std::to_string(limit.rlim_cur) + " (ulimit -n): links past it will not open");
    }
}

// Machines of one interval stay in step: a thread wakes once for all of
// them, sends all their requests and then collects the replies.
std::vector<std::unique_ptr<MachinePoll>> machine_polls(const Config& config, Output& output) {
    // Taken once for all machines; a time read inside the loop would give each its own start and
    // pull equal intervals apart.
    const auto start = Steady::now();
    std::vector<std::unique_ptr<MachinePoll>> machines;
    for (size_t i = 0; i < config.machines.size(); ++i) {
        const Machine& m = config.machines[i];
        // The index is the machine's place in config.machines after any sharding. The output hands
        // out its MachineOutput by reference, so callers keep the output alive longer than the
        // polls.
        machines.push_back(std::make_unique<MachinePoll>(m, output.machine(m, static_cast<uint32_t>(i)),
                                                         config.snapshotIntervalMs, start));
    }
    return machines;
}

// Polls until SIGINT or SIGTERM, publishing the counts at start and at each
// stats interval; then, within a second, every machine and the collector go
// offline. Returns the exit status.
int poll_until_stopped(const Config& config, Output& output, const sigset_t& stopSignals) {
    // Declared before the pool, so that on a normal return the pool is destroyed first, while the
    // machines its threads work on still exist.
    std::vector<std::unique_ptr<MachinePoll>> machines = machine_polls(config, output);
    PollerPool pool(machines, poller_threads(config.threads, machines.size()));
    log_event(Level::Info, "polling " + std::to_string(machines.size()) + " machines on " +
                               std::to_string(pool.threads()) + " threads");
    pool.start();

    // Split because the nanoseconds must stay below one second: 1500 ms becomes 1 s and 500000000
    // ns.
    const timespec period{static_cast<time_t>(config.statsIntervalMs / 1000),
                          static_cast<long>(config.statsIntervalMs % 1000) * 1000000L};
    OutputCounts outputCounts;
    for (;;) {
        // outputCounts is both filled by all_counts and passed on. That works because counts takes
        // it by reference and so reads it only after all_counts has returned; by value, it could
        // be copied before it was filled.
        output.counts(all_counts(machines, output, outputCounts), outputCounts);
        // Returns the signal's number, or -1 when the period has passed or another signal's
        // handler interrupted the wait; then the loop goes round and publishes again.
        const int signal = sigtimedwait(&stopSignals, nullptr, &period);
        if (signal == SIGINT || signal == SIGTERM) break;
    }

    // Both deadlines count from this moment: pollers have until 400 ms, the output until 850 ms,
    // so slow pollers cannot push the end back. If they use their whole share, 450 ms remain for
    // delivery.
    const auto start = Steady::now();
    pool.stop();
    const bool ended = pool.wait(start + 400ms);
    // Published after the pollers were told to stop and before finish, so that the last statistics
    // include the final polls.
    output.counts(all_counts(machines, output, outputCounts), outputCounts);
    const bool delivered = output.finish(start + 850ms);
    // Counted once more after finish, so that the closing line can include messages lost during
    // the last delivery.
    const int status = log_totals(all_counts(machines, output, outputCounts), delivered) ? 0 : kExitUndelivered;
    if (!ended) {
        // A poller still inside a connect waits for its link's time-out; the
        // process does not.
        std::fflush(stdout);
        std::fflush(stderr);
        // Ends without running destructors, since a poller still at work uses the pool and the
        // machines that a return would destroy. _Exit need not flush the C streams either, hence
        // the calls just before.
        std::_Exit(status);
    }
    return status;
}

// What a check's machines hand on: nothing.
class Discard final : public MachineOutput {
public:
    void state(bool, WallClock::time_point) override {}
    void values(const std::vector<const ItemValue*>&) override {}
};

// Lets check use machine_polls as a real run does. One Discard serves all machines, even from
// several threads at once, because it holds no state.
class DiscardOutput final : public Output {
public:
    MachineOutput& machine(const Machine&, uint32_t) override { return discard_; }
    void counts(const std::vector<MachineCounts>&, const OutputCounts&) override {}
    OutputCounts add_losses(std::vector<MachineCounts>&) const override { return {}; }
    bool finish(Steady::time_point) override { return true; }

private:
    Discard discard_;
};

// --check: each machine polled once, the broker reached once; a line for
// each on stdout.
int check(const Config& config) {
    DiscardOutput discard;
    std::vector<std::unique_ptr<MachinePoll>> machines = machine_polls(config, discard);
    {
        // The block ends the pool before the results are read, so no poller is left to change
        // them.
        PollerPool pool(machines, poller_threads(config.threads, machines.size()));
        pool.start(true);
        // Waits without a deadline, so a check takes as long as its slowest machine needs to
        // answer or fail.
        pool.wait(Steady::time_point::max());
    }
    size_t reached = 0;
    for (const auto& m : machines) {
        const uint16_t failure = m->last_failure();
        // Adds 1 when the comparison holds; a last_failure of 0 means the machine was reached.
        reached += failure == 0;
        const char* name = OlmixLinkStatusName(failure);
        // The strings made here live until printf returns, which keeps their c_str() pointers
        // valid. A status without a name is printed as its number.
        std::printf("machine %s (%s): %s\n", m->machine().name.c_str(), m->machine().link.c_str(),
                    failure == 0 ? ("reached, " + std::to_string(m->last_items()) + " items").c_str()
                                 : (std::string("not reached: ") + (name ? name : std::to_string(failure))).c_str());
    }
    bool brokers = true;
    if (config.mqtt) {
        // Tries every url, where a failed one does not end the loop, so each gets its line. All
        // have to be reached, even though they are nodes of one broker.
        for (const std::string& url : config.mqtt->urls) {
            // The process id keeps two checks apart: an MQTT broker ends an existing session when
            // another client connects under the same id.
            const std::string problem =
                reach_broker(*config.mqtt, parse_broker_url(url), "olmix-collect-check-" + std::to_string(getpid()));
            std::printf("broker %s: %s\n", url.c_str(), problem.empty() ? "reached" : problem.c_str());
            brokers = brokers && problem.empty();
        }
    }
    std::printf("%zu of %zu machines reached%s\n", reached, machines.size(),
                config.mqtt ? (brokers ? ", every broker reached" : ", not every broker reached") : "");
    std::fflush(stdout);
    // Without an [mqtt] section brokers is still true, and the machines alone decide.
    return reached == machines.size() && brokers ? 0 : kExitFailed;
}

}  // namespace

void print_collect_help(std::ostream& out) { out << kHelp; }

// Returns the process's exit status. Problems are logged here, so the caller need not print them.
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

    // The hash may leave a part empty: 3 machines over 8 parts leave at least 5 without any. Such
    // a collector is refused with status 2 instead of running idle.
    if (config.machines.empty()) {
        log_line("--shard " + *args.shard + ": no machine of the file falls to this part");
        return kExitUsage;
    }
    // Comes before both the check and the run, since each opens the links of all machines.
    make_room_for_links(config.machines.size());
    // Leaves before the stop signals are blocked, so Ctrl-C keeps its usual effect on a check;
    // blocked, it would go unheeded, as check does not wait for signals.
    if (args.check) return check(config);

    const sigset_t stopSignals = block_stop_signals();
    std::unique_ptr<Output> output;
    try {
        // Made only after the signals are blocked, so that any thread it starts inherits the mask.
        // A failure here ends with status 1, apart from the 2 of a bad configuration.
        output = config.mqtt ? mqtt_output(config) : stdout_output();
    } catch (const std::exception& e) {
        log_line(e.what());
        return kExitFailed;
    }
    const int status = poll_until_stopped(config, *output, stopSignals);
    std::fflush(stdout);
    return status;
}

}  // namespace olmix::collect
