// SPDX-License-Identifier: MIT
// A count that threads wait on until it reaches zero, as std::latch does.
// The tests use this one because std::latch of the MinGW GCC 12 runtime,
// whose atomic wait has no futex beneath it, can miss a wake-up and leave a
// thread waiting for ever (seen under Wine).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down() {
        std::lock_guard lock(mutex_);
        if (count_ > 0 && --count_ == 0) zero_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        zero_.wait(lock, [this] { return count_ == 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    std::ptrdiff_t count_;
};
