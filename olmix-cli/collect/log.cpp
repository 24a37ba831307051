// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/log.h"

#include <cstdio>
#include <string>

#include "escaped_text.h"
#include "olmix-cli/collect/messages.h"

namespace olmix::collect {
namespace {

// Both kinds of line end here as one complete string in one fwrite, so that lines from several
// threads do not mix.
void write_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

const char* level_name(Level level) {
    switch (level) {
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    }
    return "error";
}

}  // namespace

void log_line(std::string_view text) { write_line("olmix collect: " + olmixlink::escaped(text) + '\n'); }

void log_event(Level level, std::string_view text) {
    write_line("olmix collect: " + iso_time(std::chrono::system_clock::now()) + " " + level_name(level) + ": " +
               olmixlink::escaped(text) + '\n');
}

void RateLimitedLog::operator()(std::string_view text) {
    uint64_t held = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // next_ starts at the clock's epoch, so the first event passes.
        if (now < next_) {
            ++held_;
            return;
        }
        next_ = now + every_;
        // The count is taken and reset under the lock, and the line written after it, so slow
        // output does not block other callers. Held lines are told only when a later event passes.
        held = held_;
        held_ = 0;
    }
    if (held == 0) {
        log_event(level_, text);
    } else {
        log_event(level_, std::string(text) + " (and " + std::to_string(held) + " more like it not logged)");
    }
}

}  // namespace olmix::collect
