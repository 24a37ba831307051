// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/poller.h"

#include <algorithm>

#include "olmix-cli/collect/log.h"
#include "olmix/olmixlink.h"

namespace olmix::collect {
namespace {

// While replies are awaited, how soon a thread looks again: soon after
// something came, later each time nothing did, so that a machine that does
// not answer costs little.
constexpr auto kCollectSoonest = std::chrono::microseconds(200);
// The wait doubles up to this cap: 200, 400, 800, then 1000 microseconds.
constexpr auto kCollectLatest = std::chrono::microseconds(1000);
// Longest sleep, so that a stop is seen soon.
constexpr auto kLongestSleep = std::chrono::milliseconds(100);

}  // namespace

MachinePoll::MachinePoll(const Machine& machine, MachineOutput& output, uint32_t snapshotIntervalMs,
                         Steady::time_point first)
    : machine_(machine),
      output_(output),
      reads_(machine),
      interval_(machine.intervalMs),
      snapshotInterval_(snapshotIntervalMs),
      next_(first),
      nextSnapshot_(first + snapshotInterval_) {}

MachinePoll::~MachinePoll() {
    if (linkOpen_) OlmixLinkClose(link_);
}

// May be called from any thread: the counters are atomic and the list is copied under its lock.
// `dropped` and `unpublished` stay 0 here, for the output's add_losses() to fill.
MachineCounts MachinePoll::counts() const {
    MachineCounts c;
    c.name = machine_.name;
    c.polls = polls_;
    c.failed = failed_;
    c.misses = misses_;
    std::lock_guard lock(refusedMutex_);
    c.refused = refused_;
    return c;
}

// Every failure is counted, but offline is handed on only when the state changes, which includes a
// machine that has never answered.
void MachinePoll::went_offline(uint16_t failure) {
    ++failed_;
    lastFailure_ = failure;
    lastItems_ = 0;
    if (state_ != State::Offline) output_.state(false, WallClock::now());
    state_ = State::Offline;
}

void MachinePoll::begin() {
    busy_ = true;
    if (!linkOpen_) {
        // The link reconnects by itself once open; a first connect that
        // failed is tried again at the next interval.
        if (const uint16_t s = OlmixLinkOpenWithTimeout(machine_.link.c_str(), machine_.timeoutMs, &link_); s != 0) {
            // Called here because end() leaves failures to this branch while the link is not open;
            // end() is still needed to clear busy_ and set the next due time.
            went_offline(s);
            Poll none;
            none.linkFailure = s;
            end(none);
            return;
        }
        linkOpen_ = true;
        const uint32_t size = OLMIX_SessionSize();
        // Rounded up to whole words: 100 bytes take 13 words, or 104 bytes.
        sessionMemory_ = std::make_unique<uint64_t[]>((size + 7) / 8);  // 8-byte aligned
        session_ = OLMIX_SessionInit(sessionMemory_.get(), size, link_);
    }
    reads_.start(session_);
}

bool MachinePoll::advance() {
    if (!busy_) return true;
    if (!reads_.collect(session_, link_)) return false;
    end(reads_.finish(session_));
    return true;
}

void MachinePoll::end(const Poll& poll) {
    busy_ = false;
    // Counted from the planned time, not from now, so the schedule does not drift.
    next_ += interval_;
    const auto now = Steady::now();
    if (now >= next_) {
        // With an interval of 1000 ms, next_ at 6000 and now at 8300, behind is 2300 / 1000 + 1 =
        // 3: the polls of 6000, 7000 and 8000 are missed and the next is due at 9000. The interval
        // must not be 0.
        const auto behind = (now - next_) / interval_ + 1;
        misses_ += static_cast<uint64_t>(behind);
        next_ += behind * interval_;
    }
    for (const ItemValue& v : poll.refused) {
        log_event(Level::Warning, machine_.name + ": the controller refuses " + v.item + " (status " +
                                      std::to_string(v.status) +
                                      "): read alone from now on, the rest of its list as before");
        std::lock_guard lock(refusedMutex_);
        refused_.push_back(v.item);
    }
    if (poll.linkFailure != 0) {
        if (linkOpen_) went_offline(poll.linkFailure);  // a failed open was counted already
        // A failed poll's values are not handed on and last_ stays as it was; the next good poll
        // sends everything anyway, since the state is then Offline.
        return;
    }
    ++polls_;
    lastFailure_ = 0;
    lastItems_ = poll.values.size();
    // Back from unknown or offline: everything is new to the readers.
    bool all = state_ != State::Online;
    if (state_ != State::Online) output_.state(true, WallClock::now());
    state_ = State::Online;
    if (now >= nextSnapshot_) {
        all = true;
        nextSnapshot_ = now + snapshotInterval_;
    }
    // These point into `poll`, so they hold only during the values() call below.
    std::vector<const ItemValue*> changed;
    for (const ItemValue& v : poll.values) {
        auto& last = last_[v.item];
        // A changed status counts as a change even when the value is the same.
        if (all || last.first != v.value || last.second != v.status) changed.push_back(&v);
        last = {v.value, v.status};
    }
    if (!changed.empty()) output_.values(changed);
}

unsigned poller_threads(uint32_t asked, size_t machines) {
    // hardware_concurrency() may return 0 when the number of cores is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t wanted = asked != 0 ? asked : cores;
    // Asking for 8 threads with 3 machines gives at most 3; no machines still gives 1.
    return static_cast<unsigned>(std::clamp<size_t>(std::min(wanted, machines), 1, kMostThreads));
}

PollerPool::PollerPool(std::vector<std::unique_ptr<MachinePoll>>& machines, unsigned threads)
    : groups_(std::clamp<size_t>(threads, 1, std::max<size_t>(1, machines.size()))) {
    // Dealt out in turn: 5 machines on 2 threads give 0, 2, 4 and 1, 3. The pool keeps bare
    // pointers, so the machines must outlive it.
    for (size_t i = 0; i < machines.size(); ++i) groups_[i % groups_.size()].machines.push_back(machines[i].get());
}

PollerPool::~PollerPool() {
    stop();
    for (Group& g : groups_) {
        // A std::thread destroyed while joinable ends the program, so each is joined first; none
        // is joinable if start() was never called.
        if (g.thread.joinable()) g.thread.join();
    }
}

void PollerPool::start(bool once) {
    // The threads keep references into groups_, which must not be resized from here on.
    for (Group& g : groups_) g.thread = std::thread([this, &g, once] { run(g, once); });
}

void PollerPool::stop() {
    {
        // Taken so that a thread between checking stopping_ and falling asleep cannot miss the
        // wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

bool PollerPool::wait(Steady::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [&] { return ended_ == groups_.size(); });
}

bool PollerPool::sleep_until(Steady::time_point t) {
    std::unique_lock lock(mutex_);
    // The wait yields stopping_, so running into the time returns true: carry on.
    return !wake_.wait_until(lock, t, [&] { return stopping_; });
}

void PollerPool::run(Group& g, bool once) {
    std::vector<bool> polled(g.machines.size(), false);
    auto look = kCollectSoonest;
    for (bool going = true; going;) {
        const auto now = Steady::now();
        auto wakeAt = now + kLongestSleep;
        bool awaiting = false;
        bool moved = false;
        bool allPolled = true;
        for (size_t i = 0; i < g.machines.size(); ++i) {
            MachinePoll& m = *g.machines[i];
            if (!m.busy() && !(once && polled[i]) && now >= m.due()) {
                m.begin();
                moved = true;
                polled[i] = polled[i] || !m.busy();  // ended at once: the link did not open
            }
            // Also tried right after begin().
            if (m.busy() && m.advance()) polled[i] = moved = true;
            if (m.busy()) {
                awaiting = true;
            } else if (!(once && polled[i])) {
                wakeAt = std::min(wakeAt, m.due());
            }
            allPolled = allPolled && polled[i];
        }
        if (once && allPolled) break;
        look = moved ? kCollectSoonest : std::min(look * 2, kCollectLatest);
        // The clock is read again because the pass itself may have taken long, for instance in
        // opening a link. While replies are awaited, the sleep ends at the next look or the next
        // due time, whichever is sooner.
        going = sleep_until(awaiting ? std::min(wakeAt, Steady::now() + look) : wakeAt);
    }
    {
        std::lock_guard lock(mutex_);
        ++ended_;
    }
    wake_.notify_all();
}

}  // namespace olmix::collect
