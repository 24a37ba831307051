// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/poller.h"

#include "olmix-cli/collect/log.h"

#include "olmix/olmixlink.h"

namespace olmix::collect {

using Steady = std::chrono::steady_clock;

Poller::Poller(const Machine& machine, MachineOutput& output, uint32_t snapshotIntervalMs)
    : machine_(machine),
      output_(output),
      reads_(machine),
      interval_(machine.intervalMs),
      snapshotInterval_(snapshotIntervalMs) {}

Poller::~Poller() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (linkOpen_) OlmixLinkClose(link_);
}

void Poller::start() { thread_ = std::thread([this] { run(); }); }

void Poller::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

bool Poller::wait(Steady::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [&] { return done_; });
}

MachineCounts Poller::counts() const {
    MachineCounts c;
    c.name = machine_.name;
    c.polls = polls_;
    c.failed = failed_;
    c.misses = misses_;
    std::lock_guard lock(mutex_);
    c.refused = refused_;
    return c;
}

// False when asked to stop.
bool Poller::sleep_until(Steady::time_point t) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, t, [&] { return stopping_; });
}

void Poller::run() {
    auto next = Steady::now();
    nextSnapshot_ = next + snapshotInterval_;
    while (sleep_until(next)) {
        poll_once();
        next += interval_;
        const auto now = Steady::now();
        if (now >= next) {
            const auto behind = (now - next) / interval_ + 1;
            misses_ += static_cast<uint64_t>(behind);
            next += behind * interval_;
        }
    }
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
}

void Poller::poll_once() {
    if (!linkOpen_) {
        // The link reconnects by itself once open; a first connect that
        // failed is tried again at the next interval.
        if (OlmixLinkOpenWithTimeout(machine_.link.c_str(), machine_.timeoutMs, &link_) != 0) {
            ++failed_;
            if (state_ != State::Offline) output_.state(false, WallClock::now());
            state_ = State::Offline;
            return;
        }
        linkOpen_ = true;
        const uint32_t size = OLMIX_SessionSize();
        sessionMemory_ = std::make_unique<uint64_t[]>((size + 7) / 8);  // 8-byte aligned
        session_ = OLMIX_SessionInit(sessionMemory_.get(), size, link_);
        if (!session_) {
            log_line(machine_.name + ": no session");
            OlmixLinkClose(link_);
            linkOpen_ = false;
            ++failed_;
            return;
        }
    }
    const Poll poll = reads_.poll(session_);
    for (const ItemValue& v : poll.refused) {
        log_line(machine_.name + ": the controller refuses " + v.item + " (status " + std::to_string(v.status) +
                 "): read alone from now on, the rest of its list as before");
        std::lock_guard lock(mutex_);
        refused_.push_back(v.item);
    }
    if (poll.linkFailure != 0) {
        ++failed_;
        if (state_ != State::Offline) output_.state(false, WallClock::now());
        state_ = State::Offline;
        return;
    }
    ++polls_;
    // Back from unknown or offline: everything is new to the readers.
    bool all = state_ != State::Online;
    if (state_ != State::Online) output_.state(true, WallClock::now());
    state_ = State::Online;
    const auto now = Steady::now();
    if (now >= nextSnapshot_) {
        all = true;
        nextSnapshot_ = now + snapshotInterval_;
    }
    std::vector<const ItemValue*> changed;
    for (const ItemValue& v : poll.values) {
        auto& last = last_[v.item];
        if (all || last.first != v.value || last.second != v.status) changed.push_back(&v);
        last = {v.value, v.status};
    }
    if (!changed.empty()) output_.values(changed);
}

}  // namespace olmix::collect
