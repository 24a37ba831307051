// SPDX-License-Identifier: MIT
// Times as ISO 8601 UTC with microseconds, for the collector's messages and
// olmix-bridge's audit.
#pragma once

#include <chrono>
#include <string>

namespace olmix::collect {

// "2026-01-31T08:15:02.123456Z"
std::string iso_time(std::chrono::system_clock::time_point t);

}  // namespace olmix::collect
