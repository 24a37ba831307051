// SPDX-License-Identifier: MIT
// olmix: talks to a CNC controller through the olmix library. `olmix status`
// shows the controller's state at a glance; `olmix OPERATION ARGS...` runs
// one exported operation and prints what it copied back and its status word.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "olmix/olmix.h"
#include "olmix/olmixlink.h"
#include "escaped_text.h"
#include "timeout_value.h"
#include "olmix-cli/arguments.h"
#include "olmix-cli/controller_status.h"
#include "olmix-cli/help.h"
#include "olmix-cli/runner.h"
#include "olmix-cli/watch.h"
#if defined(OLMIX_WITH_COLLECTOR)
#include "olmix-cli/collect/collect.h"
#endif

using namespace olmix::tool;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usage_error(const std::string& message) {
    std::cerr << "olmix: " << olmixlink::escaped(message) << "\nTry 'olmix --help'.\n";
    return kExitUsage;
}

// The link's time-out, read as the link library reads it; the library
// reports an OLMIX_LINK_TIMEOUT_MS that it ignores.
uint32_t link_timeout_ms(const Options& o) {
    if (o.timeoutMs) return *o.timeoutMs;
    if (const char* env = std::getenv("OLMIX_LINK_TIMEOUT_MS")) {
        if (const auto ms = olmixlink::parse_timeout_ms(env)) return *ms;
    }
    return olmixlink::kDefaultTimeoutMs;
}

// The library waits for a reply without limit and leaves the time-out to the
// link library. Should a link library never answer, this ends the command
// instead of hanging.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    template <class F>
    auto guard(const char* what, F&& f) {
        arm(what);
        auto result = f();
        disarm();
        return result;
    }

private:
    void arm(const char* what) {
        std::lock_guard lock(mutex_);
        what_ = what;
        deadline_ = std::chrono::steady_clock::now() + limit_;
        wake_.notify_all();
    }
    void disarm() {
        std::lock_guard lock(mutex_);
        deadline_.reset();
    }
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!deadline_) {
                wake_.wait(lock);
                continue;
            }
            if (wake_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                std::chrono::steady_clock::now() >= *deadline_) {
                std::fprintf(stderr, "olmix: %s: no answer from the link library within %lld ms; giving up\n",
                             what_.c_str(), static_cast<long long>(limit_.count()));
                std::fflush(stdout);
                std::_Exit(kExitFailed);
            }
        }
    }

    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string what_;
    bool stopping_ = false;
    std::thread thread_;
};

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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "collect") {
#if defined(OLMIX_WITH_COLLECTOR)
        return olmix::collect::collect_main(argc - 1, argv + 1);
#else
        std::cerr << "olmix: collect is not in this build (it needs toml++ and libmosquitto)\n";
        return kExitUsage;
#endif
    }
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        return usage_error(e.what());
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
        return usage_error("no command given: 'status' or an operation");
    }

    // `watch` repeats the status view or an operation; so do --interval and --count.
    const bool watching = options.words[0] == "watch";
    std::vector<std::string> words(options.words.begin() + (watching ? 1 : 0), options.words.end());
    if (watching && words.empty()) words.push_back("status");
    const std::string& command = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    const bool status = command == "status";
    const OperationSpec* op = status ? nullptr : find_operation(command);
    if (!status && !op) return usage_error("unknown operation '" + command + "'");

    if (options.help) {
        if (watching) {
            print_watch_help(std::cout);
        } else if (status) {
            print_status_help(std::cout);
        } else {
            print_operation_help(std::cout, *op);
        }
        return 0;
    }

    // Everything about the command line is settled before the link opens.
    std::optional<PreparedCall> prepared;
    try {
        if (status) {
            if (!args.empty()) throw UsageError("status takes no arguments");
            if (options.mode) throw UsageError("--mode is for single operations; status runs its reads in full");
        } else {
            if (options.mode && !op->has_mode()) throw UsageError(std::string(op->name) + " has no mode");
            prepared.emplace(*op, args, options.mode.value_or(OLMIX_MODE_SEND_RECEIVE));
        }
    } catch (const UsageError& e) {
        return usage_error(e.what());
    }
    const bool repeating = watching || options.intervalMs || options.count;
    Repeat repeat;
    if (options.intervalMs) repeat.intervalMs = *options.intervalMs;
    if (options.count) repeat.count = *options.count;
    // An interval alone, or watch, runs until Ctrl-C; a count alone counts.
    if (repeating) catch_interrupts();

    const uint32_t timeoutMs = link_timeout_ms(options);
    if (options.trace) OlmixLinkSetTrace(1);

    // Opening may connect, and each call may connect and wait for its reply
    // within the time-out; well beyond that something is stuck. The time-out
    // is at most an hour, so the watchdog always fires.
    Watchdog watchdog(std::chrono::milliseconds(2 * uint64_t{timeoutMs} + 2000));
    LinkHandle link = 0;
    const uint16_t opened = watchdog.guard(
        "opening the link", [&] { return OlmixLinkOpenWithTimeout(options.link.c_str(), timeoutMs, &link); });
    if (opened != 0) {
        const char* name = OlmixLinkStatusName(opened);
        std::cerr << "olmix: cannot open link " << olmixlink::quoted(options.link) << ": " << hex16(opened) << " "
                  << (name ? name : "unnamed link status") << '\n';
        print_open_failure(std::cout, options.format, options.link, opened);
        return kExitFailed;
    }

    // One session for every call of this run, in memory of the command's own.
    const uint32_t sessionSize = OLMIX_SessionSize();
    const auto sessionMemory = std::make_unique<std::max_align_t[]>(sessionSize / sizeof(std::max_align_t) + 1);
    OlmixSession* const session = OLMIX_SessionInit(sessionMemory.get(), sessionSize, link);
    const Caller call = [&](PreparedCall& p) {
        return watchdog.guard(p.operation().name, [&] { return p.call(session); });
    };
    Sampling sampling;
    if (status) {
        sampling.take = [&] {
            StatusSample s = read_controller_status(call, link_status_name);
            return Sample{std::move(s.view), s.ok};
        };
        sampling.text = print_controller_status;
        sampling.shape = controller_status_shape();
    } else {
        sampling.take = [&] {
            const uint16_t word = call(*prepared);
            if (word != 0) std::cerr << "olmix: " << op->name << " failed: status " << status_text(word) << '\n';
            return Sample{result_sample(prepared->fields(word), word), word == 0};
        };
        sampling.text = print_result_text;
        sampling.shape = prepared->shape();
    }
    std::string title = "olmix";
    for (const std::string& w : words) title += " " + w;
    const bool ok = repeating ? watch(std::cout, options.format, sampling, repeat, isatty(STDOUT_FILENO) == 1, title)
                              : print_sample(std::cout, options.format, sampling);
    std::cout.flush();
    watchdog.guard("closing the link", [&] { return OlmixLinkClose(link); });
    return ok ? 0 : kExitFailed;
}
