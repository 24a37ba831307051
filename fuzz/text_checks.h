// SPDX-License-Identifier: MIT
// What the fuzz targets hold every text to that reaches a log line, a
// terminal or a reader of the output, read by utfcpp rather than by the
// project's own decoding of UTF-8.
#pragma once

#include <cstdint>
#include <string_view>

#include <utf8cpp/utf8.h>

namespace text_checks {

inline bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Valid UTF-8 with no control character (C0, DEL, C1) but those in `allowed`.
inline bool printable_utf8(std::string_view s, std::string_view allowed = {}) {
    if (!utf8::is_valid(s.begin(), s.end())) return false;
    for (auto it = s.begin(); it != s.end();) {
        const uint32_t cp = utf8::next(it, s.end());
        if (is_control(cp) && allowed.find(static_cast<char>(cp)) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace text_checks
