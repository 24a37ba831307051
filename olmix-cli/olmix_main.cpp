// SPDX-License-Identifier: MIT
// olmix: talks to a CNC controller through the olmix library. `olmix status`
// shows the controller's state at a glance; `olmix OPERATION ARGS...` runs
// one exported operation and prints what it copied back and its status word;
// `olmix collect` polls a row of machines.
#include <chrono>
#include <cstddef>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "address.h"
#include "escaped_text.h"
#include "olmix-cli/arguments.h"
#include "olmix-cli/controller_status.h"
#include "olmix-cli/help.h"
#include "olmix-cli/runner.h"
#include "olmix-cli/watch.h"
#include "olmix-cli/watchdog.h"
#include "olmix/olmix.h"
#include "olmix/olmixlink.h"
#include "timeout_value.h"
#if defined(OLMIX_WITH_COLLECTOR)
#include "olmix-cli/collect/collect.h"
#endif

using namespace olmix::tool;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usage_error(const std::string& message, const std::string& help = "olmix --help") {
    std::cerr << "olmix: " << olmixlink::escaped(message) << "\nTry '" << help << "'.\n";
    return kExitUsage;
}

int collect_command(const Options& options) {
    if (options.words.size() > 1)
        return usage_error("collect takes no arguments, only options", "olmix collect --help");
#if defined(OLMIX_WITH_COLLECTOR)
    if (options.help) {
        olmix::collect::print_collect_help(std::cout);
        return 0;
    }
    return olmix::collect::collect({options.config, options.link, options.intervalMs, options.mqtt, options.name,
                                    options.shard, options.threads, options.check});
#else
    std::cerr << "olmix: collect is not in this build (it needs toml++ and libmosquitto)\n";
    return kExitUsage;
#endif
}

// What a controller command runs, settled before the link opens: the status
// view or one operation, once or repeated.
struct Plan {
    bool watching = false;
    std::vector<std::string> words;     // without `watch`
    const OperationSpec* op = nullptr;  // null for the status view
    std::optional<PreparedCall> prepared;
    std::optional<Repeat> repeat;
};

// Throws UsageError.
Plan plan_command(const Options& options) {
    Plan plan;
    // `watch` repeats the status view or an operation; so do --interval and --count.
    plan.watching = options.words[0] == "watch";
    plan.words.assign(options.words.begin() + (plan.watching ? 1 : 0), options.words.end());
    if (plan.watching && plan.words.empty()) plan.words.push_back("status");
    const std::string& command = plan.words[0];
    const std::vector<std::string> args(plan.words.begin() + 1, plan.words.end());
    if (command != "status") {
        plan.op = find_operation(command);
        if (!plan.op) throw UsageError("unknown operation '" + command + "'");
    }
    if (options.help) return plan;

    if (!plan.op) {
        if (!args.empty()) throw UsageError("status takes no arguments");
        if (options.mode) throw UsageError("--mode is for single operations; status runs its reads in full");
    } else {
        if (options.mode && !plan.op->has_mode()) throw UsageError(std::string(plan.op->name) + " has no mode");
        plan.prepared.emplace(*plan.op, args, options.mode.value_or(OLMIX_MODE_SEND_RECEIVE));
    }
    if (plan.watching || options.intervalMs || options.count) {
        plan.repeat.emplace();
        if (options.intervalMs) plan.repeat->intervalMs = *options.intervalMs;
        if (options.count) plan.repeat->count = *options.count;
    }
    return plan;
}

void print_command_help(const Plan& plan) {
    if (plan.watching) {
        print_watch_help(std::cout);
    } else if (!plan.op) {
        print_status_help(std::cout);
    } else {
        print_operation_help(std::cout, *plan.op);
    }
}

const char* link_status_name(uint16_t status) { return OlmixLinkStatusName(status); }

// A link that cannot be opened is still an answer in the machine formats.
void print_open_failure(std::ostream& out, Format format, const std::string& address, uint16_t status) {
    Value v = Value::group();
    v.add("error", Value::of_text("cannot open link"));
    v.add("link", Value::of_text(address));
    v.add("status", Value::of_number(status));
    v.add("statusText", Value::of_text(status_text(status)));
    switch (format) {
    case Format::Text: break;
    case Format::Json: render_json(out, v); break;
    case Format::Ndjson: render_json_line(out, v); break;
    case Format::Csv: CsvWriter(v).row(out, v); break;
    }
}

// How a sample of the plan is taken and shown, through `call`.
Sampling plan_sampling(Plan& plan, const Caller& call) {
    Sampling sampling;
    if (!plan.op) {
        sampling.take = [call] {
            StatusSample s = read_controller_status(call, link_status_name);
            return Sample{std::move(s.view), s.ok};
        };
        sampling.text = print_controller_status;
        sampling.shape = controller_status_shape();
        return sampling;
    }
    PreparedCall& prepared = *plan.prepared;
    sampling.take = [call, &prepared] {
        const uint16_t word = call(prepared);
        if (word != 0) {
            std::cerr << "olmix: " << prepared.operation().name << " failed: status " << status_text(word) << '\n';
        }
        return Sample{result_sample(prepared.fields(word), word), word == 0};
    };
    sampling.text = print_result_text;
    sampling.shape = prepared.shape();
    return sampling;
}

// Opens the link, takes the samples and closes it again.
int run_plan(const Options& options, Plan& plan) {
    // An interval alone, or watch, runs until Ctrl-C; a count alone counts.
    if (plan.repeat) catch_interrupts();
    const std::string address = options.link.value_or("sim");
    const uint32_t timeoutMs = options.timeoutMs.value_or(olmixlink::environment_timeout().ms);
    if (options.trace) OlmixLinkSetTrace(1);

    // Opening may connect, and each call may connect and wait for its reply
    // within the time-out; well beyond that something is stuck. The time-out
    // is at most an hour, so the watchdog always fires.
    Watchdog watchdog(std::chrono::milliseconds(2 * uint64_t{timeoutMs} + 2000), kExitFailed);
    LinkHandle link = 0;
    const auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
    const OlmixLinkTls tls{sizeof(OlmixLinkTls), text(options.tlsCa), text(options.tlsPin), text(options.tlsCert),
                           text(options.tlsKey)};
    const uint16_t opened = watchdog.guard("opening the link", [&] {
        return options.tls_given() ? OlmixLinkOpenTls(address.c_str(), &tls, timeoutMs, &link)
                                   : OlmixLinkOpenWithTimeout(address.c_str(), timeoutMs, &link);
    });
    if (opened != 0) {
        const char* name = OlmixLinkStatusName(opened);
        std::cerr << "olmix: cannot open link " << olmixlink::quoted(address) << ": " << hex16(opened) << " "
                  << (name ? name : "unnamed link status") << '\n';
        if (opened == OLMIX_LINK_BAD_ADDRESS)
            std::cerr << "olmix: a link address is " << olmixlink::address_forms() << '\n';
        print_open_failure(std::cout, options.format, address, opened);
        return kExitFailed;
    }

    // One session for every call of this run, in memory of the command's own.
    const uint32_t sessionSize = OLMIX_SessionSize();
    const auto sessionMemory = std::make_unique<std::max_align_t[]>(sessionSize / sizeof(std::max_align_t) + 1);
    OlmixSession* const session = OLMIX_SessionInit(sessionMemory.get(), sessionSize, link);
    const Caller call = [&](PreparedCall& p) {
        return watchdog.guard(p.operation().name, [&] { return p.call(session); });
    };
    const Sampling sampling = plan_sampling(plan, call);
    std::string title = "olmix";
    for (const std::string& w : plan.words) title += " " + w;
    const bool ok = plan.repeat
                        ? watch(std::cout, options.format, sampling, *plan.repeat, isatty(STDOUT_FILENO) == 1, title)
                        : print_sample(std::cout, options.format, sampling);
    std::cout.flush();
    watchdog.guard("closing the link", [&] { return OlmixLinkClose(link); });
    return ok ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        return usage_error(e.what(), e.help);
    }
    if (options.version) {
        std::cout << "olmix " << OLMIX_Version() << '\n';
        return 0;
    }
    if (options.words.empty()) {
        if (options.help) {
            print_help(std::cout);
            return 0;
        }
        return usage_error("no command given: 'status', an operation or 'collect'");
    }
    if (options.collecting()) return collect_command(options);

    Plan plan;
    try {
        plan = plan_command(options);
    } catch (const UsageError& e) {
        return usage_error(e.what());
    }
    if (options.help) {
        print_command_help(plan);
        return 0;
    }
    return run_plan(options, plan);
}
