// SPDX-License-Identifier: MIT
// The one reading of a time-out in milliseconds, for every place that takes
// one as text (OLMIX_LINK_TIMEOUT_MS, the command's --timeout) and for the
// values that hosts pass to the link library: decimal digits only, from 1 ms
// to one hour, the same on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olmixlink {

inline constexpr uint32_t kDefaultTimeoutMs = 3000;
inline constexpr uint32_t kShortestTimeoutMs = 1;
inline constexpr uint32_t kLongestTimeoutMs = 3'600'000;

constexpr bool timeout_in_range(uint64_t ms) { return ms >= kShortestTimeoutMs && ms <= kLongestTimeoutMs; }

// The value that `text` says, or nothing unless it is decimal digits alone
// (no sign, space or 0x) of a value from `lowest` to `highest`. Every count
// and every span of milliseconds that the programs take as text reads so.
std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t lowest, uint32_t highest);

// The milliseconds that `text` says, when they are a time-out in range.
std::optional<uint32_t> parse_timeout_ms(std::string_view text);

// Why `text`, given as `what`, is no time-out: one line without a newline.
std::string timeout_refusal(std::string_view what, std::string_view text);

// The default time-out of links that have none of their own, as the
// environment sets it: OLMIX_LINK_TIMEOUT_MS when it holds a time-out.
struct EnvironmentTimeout {
    uint32_t ms = kDefaultTimeoutMs;
    std::optional<std::string> refused;  // the variable's text, when it holds none
};
EnvironmentTimeout environment_timeout();

}  // namespace olmixlink
