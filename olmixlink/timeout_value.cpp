// SPDX-License-Identifier: MIT
#include "timeout_value.h"

namespace olmixlink {

std::optional<uint32_t> parse_timeout_ms(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > kLongestTimeoutMs) return std::nullopt;  // also keeps a long text from overflowing
    }
    if (!timeout_in_range(value)) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::string timeout_refusal(std::string_view what, std::string_view text) {
    return std::string(what) + ": '" + std::string(text) + "' is no time-out: decimal milliseconds from " +
           std::to_string(kShortestTimeoutMs) + " to " + std::to_string(kLongestTimeoutMs);
}

}  // namespace olmixlink
