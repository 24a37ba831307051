// SPDX-License-Identifier: MIT
#include "olmix-cli/watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace olmix::tool {

// Runs a thread that ends the process when a guarded call outlasts the limit. guard() arms and
// disarms it on the caller's thread, sharing deadline_, what_ and stopping_ with watch() under
// mutex_. thread_ must stay the last member, so that the others exist before it starts.
Watchdog::Watchdog(std::chrono::milliseconds limit, int exitStatus)
    : limit_(limit), exitStatus_(exitStatus), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Watchdog::arm(const char* what) {
    std::lock_guard lock(mutex_);
    what_ = what;
    deadline_ = std::chrono::steady_clock::now() + limit_;
    wake_.notify_all();
}

void Watchdog::disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
}

void Watchdog::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!deadline_) {
            wake_.wait(lock);
            continue;
        }
        // disarm() wakes nobody, so this wait can run out on a deadline that was since cleared or
        // replaced; both are tested again before giving up.
        if (wake_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
            std::chrono::steady_clock::now() >= *deadline_) {
            std::fprintf(stderr, "olmix: %s: no answer from the link library within %lld ms; giving up\n",
                         what_.c_str(), static_cast<long long>(limit_.count()));
            std::fflush(stdout);
            // _Exit runs no destructors or exit handlers, which might wait for the stuck call, and
            // does not promise to flush stdout, hence the flush before it.
            std::_Exit(exitStatus_);
        }
    }
}

}  // namespace olmix::tool
