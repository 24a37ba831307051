// SPDX-License-Identifier: MIT
// JSON lines on stdout: one object per item and per change of state.
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "olmix-cli/collect/messages.h"
#include "olmix-cli/collect/output.h"

namespace olmix::collect {
namespace {

std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

void write_lines(const std::string& lines) {
    std::lock_guard lock(stdout_mutex());
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
}

class StdoutMachine final : public MachineOutput {
public:
    explicit StdoutMachine(const std::string& name) : name_(name) {}

    void state(bool online, WallClock::time_point time) override {
        if (closed_) return;
        write_lines(line("state", reading(tool::Value::of_text(online ? "online" : "offline"), 0, time)));
    }

    void values(const std::vector<const ItemValue*>& items) override {
        if (closed_) return;
        std::string lines;
        for (const ItemValue* v : items) lines += line(v->item, reading(*v));
        if (!lines.empty()) write_lines(lines);
    }

    // Offline for good: what a late poll still brings is not printed.
    void close(WallClock::time_point time) {
        state(false, time);
        closed_ = true;
    }

private:
    // {"machine":M,"item":I, then the reading's members}
    std::string line(const std::string& item, const tool::Value& reading) const {
        tool::Value v =
            tool::Value::group({{"machine", tool::Value::of_text(name_)}, {"item", tool::Value::of_text(item)}});
        v.fields.insert(v.fields.end(), reading.fields.begin(), reading.fields.end());
        return tool::json_text(v) + '\n';
    }

    const std::string name_;
    std::atomic<bool> closed_{false};
};

class StdoutOutput final : public Output {
public:
    MachineOutput& machine(const Machine& m) override { return machines_.emplace_back(m.name); }
    void counts(const std::vector<MachineCounts>&) override {}
    void finish(std::chrono::steady_clock::time_point) override {
        const auto now = WallClock::now();
        for (StdoutMachine& m : machines_) m.close(now);
    }
    uint64_t dropped(const std::string&) const override { return 0; }

private:
    std::deque<StdoutMachine> machines_;  // stable addresses
};

}  // namespace

std::unique_ptr<Output> stdout_output() { return std::make_unique<StdoutOutput>(); }

}  // namespace olmix::collect
