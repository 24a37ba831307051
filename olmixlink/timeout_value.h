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

// The milliseconds that `text` says, or nothing unless it is decimal digits
// alone (no sign, space or 0x) of a value in range.
std::optional<uint32_t> parse_timeout_ms(std::string_view text);

// Why `text`, given as `what`, is no time-out: one line without a newline.
std::string timeout_refusal(std::string_view what, std::string_view text);

}  // namespace olmixlink
