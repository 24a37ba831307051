// SPDX-License-Identifier: MIT
// The one escaping of outside text in a line: what the logs, the command's
// text and CSV and every JSON string show for each kind of character.
#include <gtest/gtest.h>

#include "escaped_text.h"

namespace {

using olmixlink::escaped;
using olmixlink::Escapes;

TEST(EscapedText, ControlCharactersAndBytesOutsideUtf8BecomeEscapesAndNothingElseDoes) {
    struct Case {
        std::string_view text;
        const char* c;
        const char* json;
    };
    const Case kCases[] = {
        {"N10 G00 X10.", "N10 G00 X10.", "N10 G00 X10."},
        {"a\nb\r\tc", R"(a\nb\r\tc)", R"(a\nb\r\tc)"},
        {std::string_view("\x00\x1b\x7f", 3), R"(\x00\x1b\x7f)", R"(\u0000\u001b\u007f)"},
        {"back\\slash", R"(back\\slash)", R"(back\\slash)"},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7"},                                    // é € and a 4-byte character
        {"\xC2\x85\xC2\x9F\xC2\xA0", "\\x85\\x9f\xC2\xA0", "\\u0085\\u009f\xC2\xA0"},  // C1 controls; U+00A0 is none
        {"\xE9t\xE9", R"(\xe9t\xe9)", R"(\u00e9t\u00e9)"},                             // Latin-1 bytes, not UTF-8
        {"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80", R"(\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80)",
         R"(\u00c0\u00af \u00ed\u00a0\u0080 \u00f4\u0090\u0080\u0080)"},  // overlong, surrogate, past U+10FFFF
        {"cut \xE2\x82", R"(cut \xe2\x82)", R"(cut \u00e2\u0082)"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(escaped(c.text), c.c) << c.text;
        EXPECT_EQ(escaped(c.text, '"', Escapes::Json), c.json) << c.text;
    }
    EXPECT_EQ(escaped(R"(say "hi")", '"'), R"(say \"hi\")");
    EXPECT_EQ(escaped(R"(say "hi")"), R"(say "hi")") << "no quote, none escaped";
    EXPECT_EQ(olmixlink::quoted("it's\n"), R"('it\'s\n')");
}

}  // namespace
