// SPDX-License-Identifier: MIT
// The collector's lines on stderr. They quote outside input (a file's
// values, a broker's answer): each line is escaped, so nothing it quotes can
// split it or reach the terminal as a control character.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace olmix::collect {

// "olmix collect: TEXT" and a line end, in one write: the answers to a
// command line, before anything runs.
void log_line(std::string_view text);

enum class Level { Info, Warning, Error };

// "olmix collect: 2026-01-31T08:15:02.123Z warning: TEXT": what happens
// while the collector runs.
void log_event(Level level, std::string_view text);

// One kind of event that may come many times a second (a drop, a refused
// publish): at most one line per `every`; the lines held back are counted
// and their number told in the next line.
class RateLimitedLog {
public:
    explicit RateLimitedLog(Level level, std::chrono::milliseconds every = std::chrono::seconds(1))
        : level_(level), every_(every) {}
    void operator()(std::string_view text);

private:
    const Level level_;
    const std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point next_{};
    uint64_t held_ = 0;
};

}  // namespace olmix::collect
