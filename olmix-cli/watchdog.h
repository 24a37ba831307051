// SPDX-License-Identifier: MIT
// The library waits for a reply without limit and leaves the time-out to the
// link library. Should a link library never answer, the watchdog ends the
// command instead of letting it hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace olmix::tool {

class Watchdog {
public:
    // Each guarded call may take up to `limit`; then the process exits with
    // `exitStatus`, saying which call it was.
    Watchdog(std::chrono::milliseconds limit, int exitStatus);
    ~Watchdog();

    template <class F>
    auto guard(const char* what, F&& f) {
        arm(what);
        auto result = f();
        disarm();
        return result;
    }

private:
    void arm(const char* what);
    void disarm();
    void watch();

    std::chrono::milliseconds limit_;
    int exitStatus_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string what_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace olmix::tool
