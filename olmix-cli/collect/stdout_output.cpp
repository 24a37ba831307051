// SPDX-License-Identifier: MIT
// JSON lines on stdout: one object per item and per change of state. A
// write that fails (a closed pipe, a full disk) loses its lines: they are
// counted for their machine and logged.
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "olmix-cli/collect/log.h"
#include "olmix-cli/collect/messages.h"
#include "olmix-cli/collect/output.h"

namespace olmix::collect {
namespace {

std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

RateLimitedLog& write_failures() {
    static RateLimitedLog log(Level::Error);
    return log;
}

// False when the lines could not be written whole.
bool write_lines(const std::string& lines) {
    std::lock_guard lock(stdout_mutex());
    const bool written = std::fwrite(lines.data(), 1, lines.size(), stdout) == lines.size();
    return std::fflush(stdout) == 0 && written;
}

class StdoutMachine final : public MachineOutput {
public:
    explicit StdoutMachine(const std::string& name) : name_(name) {}

    void state(bool online, WallClock::time_point time) override {
        if (closed_) return;
        write(line("state", reading(tool::Value::of_text(online ? "online" : "offline"), 0, time)), 1);
    }

    void values(const std::vector<const ItemValue*>& items) override {
        if (closed_) return;
        std::string lines;
        for (const ItemValue* v : items) lines += line(v->item, reading(*v));
        if (!lines.empty()) write(lines, items.size());
    }

    uint64_t dropped() const { return dropped_; }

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

    void write(const std::string& lines, size_t count) {
        if (write_lines(lines)) return;
        dropped_ += count;
        write_failures()("cannot write to stdout: " + std::to_string(count) + " lines of " + name_ + " lost");
    }

    const std::string name_;
    std::atomic<bool> closed_{false};
    std::atomic<uint64_t> dropped_{0};
};

class StdoutOutput final : public Output {
public:
    MachineOutput& machine(const Machine& m, uint32_t) override { return machines_.emplace_back(m.name); }
    void counts(const std::vector<MachineCounts>&, const OutputCounts&) override {}
    OutputCounts add_losses(std::vector<MachineCounts>& counts) const override {
        for (size_t i = 0; i < counts.size(); ++i) counts[i].dropped += machines_[i].dropped();
        return {};
    }
    bool finish(std::chrono::steady_clock::time_point) override {
        const auto now = WallClock::now();
        bool whole = true;
        for (StdoutMachine& m : machines_) {
            m.close(now);
            whole = whole && m.dropped() == 0;
        }
        return whole;
    }

private:
    std::deque<StdoutMachine> machines_;  // stable addresses
};

}  // namespace

std::unique_ptr<Output> stdout_output() { return std::make_unique<StdoutOutput>(); }

}  // namespace olmix::collect
