// SPDX-License-Identifier: MIT
// A fixed, small set of threads polls every machine. Each thread keeps the
// polls of its machines going at once: it sends a machine's requests when
// its interval comes, and collects each reply once the link says it has
// come (OlmixLinkPoll), so that a slow or dead machine, whose requests end
// at its link's time-out, holds up no other and costs no thread of its own.
// A poll that falls behind skips the intervals it missed and counts them:
// work never queues up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "olmix-cli/collect/config.h"
#include "olmix-cli/collect/machine_reads.h"
#include "olmix-cli/collect/output.h"

namespace olmix::collect {

using Steady = std::chrono::steady_clock;

// One machine's polls; its methods but counts() are called from the one
// thread that polls it.
class MachinePoll {
public:
    MachinePoll(const Machine& machine, MachineOutput& output, uint32_t snapshotIntervalMs, Steady::time_point first);
    ~MachinePoll();
    MachinePoll(const MachinePoll&) = delete;
    MachinePoll& operator=(const MachinePoll&) = delete;

    Steady::time_point due() const { return next_; }
    bool busy() const { return busy_; }
    // Opens the link when it is not, and sends the poll's requests.
    void begin();
    // Collects what has come; true once the poll ended and was handed on.
    bool advance();

    MachineCounts counts() const;
    // The link status that ended the last poll, 0 if it reached the
    // controller; and how many items it gave.
    uint16_t last_failure() const { return lastFailure_; }
    size_t last_items() const { return lastItems_; }
    const Machine& machine() const { return machine_; }

private:
    void end(const Poll& poll);
    void went_offline(uint16_t failure);

    const Machine machine_;
    MachineOutput& output_;
    MachineReads reads_;
    const std::chrono::milliseconds interval_;
    const std::chrono::milliseconds snapshotInterval_;
    Steady::time_point next_;
    Steady::time_point nextSnapshot_;
    bool busy_ = false;

    LinkHandle link_ = 0;
    bool linkOpen_ = false;
    std::unique_ptr<uint64_t[]> sessionMemory_;
    OlmixSession* session_ = nullptr;

    enum class State { Unknown, Online, Offline } state_ = State::Unknown;
    std::map<std::string, std::pair<tool::Value, uint16_t>> last_;  // item -> value, status
    uint16_t lastFailure_ = 0;
    size_t lastItems_ = 0;

    std::atomic<uint64_t> polls_{0}, failed_{0}, misses_{0};
    mutable std::mutex refusedMutex_;
    std::vector<std::string> refused_;  // items the controller refuses, as in MachineCounts
};

class PollerPool {
public:
    // Spreads `machines` over `threads` threads (at most one per machine).
    PollerPool(std::vector<std::unique_ptr<MachinePoll>>& machines, unsigned threads);
    ~PollerPool();
    PollerPool(const PollerPool&) = delete;
    PollerPool& operator=(const PollerPool&) = delete;

    // `once`: each machine is polled one time, then its thread ends.
    void start(bool once = false);
    // Asks the threads to stop; a poll in progress is left as it is.
    void stop();
    // Waits until every thread ended or `deadline` passed; true when they ended.
    bool wait(Steady::time_point deadline);
    size_t threads() const { return groups_.size(); }

private:
    struct Group {
        std::vector<MachinePoll*> machines;
        std::thread thread;
    };
    void run(Group& group, bool once);
    // False when asked to stop.
    bool sleep_until(Steady::time_point t);

    std::vector<Group> groups_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    size_t ended_ = 0;
};

// The threads for `machines` machines when the configuration says `asked`
// (0: one per core).
unsigned poller_threads(uint32_t asked, size_t machines);

}  // namespace olmix::collect
