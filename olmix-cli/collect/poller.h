// SPDX-License-Identifier: MIT
// One thread per machine polls it at its interval. A poll's reads block
// until the controller answers or the link times out, so a thread of its
// own per machine is what keeps a slow or dead machine from delaying
// another; split exchanges on one thread would still wait in each
// receive. A poll that falls behind skips the intervals it missed and
// counts them: work never queues up.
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

#include "olmix-cli/collect/config.h"
#include "olmix-cli/collect/machine_reads.h"
#include "olmix-cli/collect/output.h"

namespace olmix::collect {

class Poller {
public:
    Poller(const Machine& machine, MachineOutput& output, uint32_t snapshotIntervalMs);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    void start();
    // Asks the thread to stop after the read in progress.
    void stop();
    // Waits until the thread ended or `deadline` passed; true when it ended.
    bool wait(std::chrono::steady_clock::time_point deadline);

    MachineCounts counts() const;

private:
    void run();
    void poll_once();
    bool sleep_until(std::chrono::steady_clock::time_point t);

    const Machine machine_;
    MachineOutput& output_;
    MachineReads reads_;
    const std::chrono::milliseconds interval_;
    const std::chrono::milliseconds snapshotInterval_;

    LinkHandle link_ = 0;
    bool linkOpen_ = false;
    std::unique_ptr<uint64_t[]> sessionMemory_;
    OlmixSession* session_ = nullptr;

    enum class State { Unknown, Online, Offline } state_ = State::Unknown;
    std::map<std::string, std::pair<tool::Value, uint16_t>> last_;  // item -> value, status
    std::chrono::steady_clock::time_point nextSnapshot_;

    std::atomic<uint64_t> polls_{0}, failed_{0}, misses_{0};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> refused_;  // items the controller refuses, as in MachineCounts
    bool stopping_ = false;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace olmix::collect
