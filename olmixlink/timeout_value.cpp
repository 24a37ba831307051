// SPDX-License-Identifier: MIT
#include "timeout_value.h"

#include <cstdlib>

namespace olmixlink {

// Reads time-outs from text. parse_decimal checks and converts the digits, parse_timeout_ms gives
// it the range of a time-out, and environment_timeout applies that to the variable, handing a
// refused text back for the caller to report.
std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t lowest, uint32_t highest) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // `value` is at most `highest` here, so the result is at most 4294967295 * 10 + 9, far
        // below the 64-bit limit.
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > highest) return std::nullopt;  // also keeps a long text from overflowing
    }
    if (value < lowest) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> parse_timeout_ms(std::string_view text) {
    return parse_decimal(text, kShortestTimeoutMs, kLongestTimeoutMs);
}

std::string timeout_refusal(std::string_view what, std::string_view text) {
    return std::string(what) + ": '" + std::string(text) + "' is no time-out: decimal milliseconds from " +
           std::to_string(kShortestTimeoutMs) + " to " + std::to_string(kLongestTimeoutMs);
}

EnvironmentTimeout environment_timeout() {
    EnvironmentTimeout t;
    if (const char* text = std::getenv("OLMIX_LINK_TIMEOUT_MS")) {
        if (const auto ms = parse_timeout_ms(text)) {
            t.ms = *ms;
        } else {
            // `ms` keeps the default. A variable that is set but empty also lands here; an unset
            // one leaves `refused` empty.
            t.refused = text;
        }
    }
    return t;
}

}  // namespace olmixlink
