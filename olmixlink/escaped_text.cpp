// SPDX-License-Identifier: MIT
#include "escaped_text.h"

#include <cstdint>
#include <cstdio>

namespace olmixlink {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, 0 if none.
size_t sequence_length(std::string_view s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and miss every
    // range below. `s` must not be empty.
    const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = at(0);
    if (lead < 0x80) return 1;
    size_t n = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and 0x80 to 0xBF are continuation
    // bytes; both fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first and guards every later read. A sequence cut off at the end, such
    // as E2 82, gives 0, and the caller then escapes its bytes one by one.
    if (s.size() < n || at(1) < low || at(1) > high) return 0;
    for (size_t i = 2; i < n; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    }
    return n;
}

void append_escape(std::string& out, uint8_t value, Escapes escapes) {
    switch (value) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    char e[8];
    std::snprintf(e, sizeof e, escapes == Escapes::Json ? "\\u%04x" : "\\x%02x", value);
    out += e;
}

}  // namespace

std::string escaped(std::string_view text, char quote, Escapes escapes) {
    std::string out;
    out.reserve(text.size());
    // Each round consumes one whole sequence or one bad byte, so the scan picks up again right
    // behind a bad byte.
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        const size_t n = sequence_length(text.substr(i));
        if (n == 0) {
            append_escape(out, c, escapes);  // not UTF-8: the byte's own value
            ++i;
        } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
            append_escape(out, c, escapes);
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
            // UTF-8 writes these characters as C2 80 to C2 9F, so the second byte equals the code
            // point: C2 85 becomes \x85. A stray byte 85 gives the same text, so the two cannot be
            // told apart afterwards.
            append_escape(out, static_cast<uint8_t>(text[i + 1]), escapes);  // U+0080 to U+009F
            i += 2;
        } else {
            // Doubling the backslash keeps a backslash and an n in the input distinct from an
            // escaped newline.
            if (c == '\\' || (quote != '\0' && c == static_cast<uint8_t>(quote))) out += '\\';
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The same character is escaped inside, so it cannot end the quoted text early: it's becomes
// 'it\'s'.
std::string quoted(std::string_view text, char quote) { return quote + escaped(text, quote) + quote; }

}  // namespace olmixlink
