// SPDX-License-Identifier: MIT
// JSON text for the outputs: strings escaped, times as ISO 8601 UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace olmix::collect {

// `text` as a JSON string, quotes included; bytes outside printable ASCII
// become \u00XX, so a controller's text is never invalid JSON.
std::string json_string(std::string_view text);

// "2026-01-31T08:15:02.123456Z"
std::string iso_time(std::chrono::system_clock::time_point t);

}  // namespace olmix::collect
