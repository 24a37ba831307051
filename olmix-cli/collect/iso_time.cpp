// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/iso_time.h"

#include <cstdio>
#include <ctime>

namespace olmix::collect {

// Splits the microseconds since the epoch into whole seconds, broken down as UTC, and a six-digit
// fraction: 1500000 gives 1970-01-01T00:00:01.500000Z.
std::string iso_time(std::chrono::system_clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
#if defined(_WIN32)
    // The Windows function takes its arguments in the opposite order.
    gmtime_s(&tm, &seconds);  // olmix-bridge's audit on Windows
#else
    gmtime_r(&seconds, &tm);
#endif
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000));
    return text;
}

}  // namespace olmix::collect
