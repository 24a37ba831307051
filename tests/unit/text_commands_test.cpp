// SPDX-License-Identifier: MIT
// The four text commands: their three request layouts, the terminator behind
// the counted bytes, the text limits in every mode, the pair status, and
// request storage that belongs to the call.
#include <string>

#include "guarded_text.h"
#include "support.h"

namespace {

constexpr uint32_t kLink = 0x01020304;

struct TextCommandCase {
    const char* name;
    uint16_t (*call)(const char* text, uint32_t mode);
    uint16_t objectCode;
    uint16_t objectIndex;
    uint8_t qualifier;
    uint8_t prefix1, prefix2;
    size_t limit;
    uint16_t emptyLength;    // request length of an empty text: where the characters begin
    uint16_t longestLength;  // request length of a text at the limit
    bool countInHeader;      // else in the byte in front of the characters
    uint16_t headerCount;    // the header's count where the text's count lies in the body
};

const TextCommandCase kCases[] = {
    {"DialWithModes", [](const char* t, uint32_t m) { return OLMIX_DialWithModes(kLink, t, m); }, 20, 0, 0xFF, 6, 1,
     126, 18, 144, true, 0},
    {"DialWithModes_2", [](const char* t, uint32_t m) { return OLMIX_DialWithModes_2(kLink, t, m); }, 29, 0xFFFF, 0xFF,
     6, 1, 126, 18, 144, true, 0},
    {"ISO_Rename",
     [](const char* t, uint32_t m) { return OLMIX_ISO_Rename(kLink, 0x0102, 0x11223344, 0x55667788, t, m); }, 27, 0, 2,
     8, 0, 126, 27, 153, false, 0x0102},
    {"CNC_Rename", [](const char* t, uint32_t m) { return OLMIX_CNC_Rename(kLink, t, m); }, 24, 0, 2, 6, 1, 8, 19, 27,
     false, 0},
};

// n characters with the high bit set, which must travel unchanged.
std::string text_of(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(0x80 + i));
    return s;
}

class TextCommandsTest : public LinkTest {};

TEST_F(TextCommandsTest, EachLayoutCountsItsCharactersAndPutsTheTerminatorBehindThem) {
    for (const auto& c : kCases) {
        for (const size_t n : {size_t{0}, c.limit}) {
            SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
            link_double_reset();
            link_double_record_byte_behind();
            const std::string text = text_of(n);
            EXPECT_EQ(c.call(text.c_str(), 1), 0);
            ASSERT_EQ(link_double_send_count(), 1u);
            const uint16_t length = n == 0 ? c.emptyLength : c.longestLength;
            const Bytes request = sent_request();
            ASSERT_EQ(request.size(), length);
            ExpectedHeader h{length,        0x39,        c.objectCode,
                             c.objectIndex, c.qualifier, c.countInHeader ? static_cast<uint16_t>(n) : c.headerCount};
            h.prefixes[0] = c.prefix1;
            h.prefixes[1] = c.prefix2;
            expect_header(request, h);
            const size_t at = c.emptyLength;
            if (!c.countInHeader) {
                EXPECT_EQ(request[at - 1], n);
            }
            EXPECT_EQ(Bytes(request.begin() + at, request.end()), Bytes(text.begin(), text.end()));
            EXPECT_EQ(link_double_request_byte_behind(0), 0);
        }
    }
}

TEST_F(TextCommandsTest, IsoRenamePlacesItsThreeValuesUnchanged) {
    // Only the low half of countValue travels.
    EXPECT_EQ(OLMIX_ISO_Rename(kLink, 0xFFFF0102u, 1, 0x89ABCDEFu, "AB", 1), 0);
    const Bytes request = sent_request();
    const Bytes values(request.begin() + 16, request.begin() + 26);
    EXPECT_EQ(values, (Bytes{0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0xEF, 0xCD, 0xAB, 0x89}));
    EXPECT_EQ(request[26], 2);
}

TEST_F(TextCommandsTest, DialWithModes2SendsObjectIndexFFFF) {
    EXPECT_EQ(OLMIX_DialWithModes_2(kLink, "G0", 1), 0);
    const Bytes request = sent_request();
    EXPECT_EQ(request[13], 0xFF);
    EXPECT_EQ(request[14], 0xFF);
}

TEST_F(TextCommandsTest, ATextOverTheLimitReturns4InEveryModeWithoutTheLink) {
    for (const auto& c : kCases) {
        for (const size_t n : {c.limit + 1, size_t{300}}) {
            for (const uint32_t mode : {0u, 1u, 2u, 0x00010002u}) {
                SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n) + " mode=" + std::to_string(mode));
                link_double_reset();
                script_reply(reply_image(0x69, 0, 0));
                EXPECT_EQ(c.call(std::string(n, 'x').c_str(), mode), 4);
                EXPECT_EQ(link_double_send_count(), 0u);
                EXPECT_EQ(link_double_receive_count(), 0u);
            }
        }
    }
}

TEST_F(TextCommandsTest, TextsAreReadNoFurtherThanTheLimitNeeds) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // One character over the limit and no terminator anywhere behind it.
        const std::string over(c.limit + 1, 'x');
        const GuardedText unterminated(over.data(), over.size());
        ASSERT_NE(unterminated.text(), nullptr);
        EXPECT_EQ(c.call(unterminated.text(), 0), 4);
        // A text at the limit whose terminator is the page's last byte.
        const std::string atLimit(c.limit, 'y');
        const GuardedText terminated(atLimit.c_str(), atLimit.size() + 1);
        ASSERT_NE(terminated.text(), nullptr);
        link_double_reset();
        EXPECT_EQ(c.call(terminated.text(), 1), 0);
        EXPECT_EQ(sent_request().size(), c.longestLength);
    }
}

TEST_F(TextCommandsTest, RepliesGiveThePairStatusOrTheWrongCode) {
    struct Reply {
        uint8_t code, high, low;
        uint16_t status;
    };
    const Reply replies[] = {{0x69, 1, 2, 0x0102}, {0x69, 0, 0, 0}, {0x68, 1, 2, 0x0068}};
    for (const auto& c : kCases) {
        for (const auto& r : replies) {
            SCOPED_TRACE(std::string(c.name) + " code=" + std::to_string(r.code));
            link_double_reset();
            script_reply(reply_image(r.code, r.high, r.low), 1);
            EXPECT_EQ(c.call("T1", 0), r.status);
            EXPECT_EQ(link_double_send_count(), 1u);
            ASSERT_EQ(link_double_receive_count(), 2u);
            for (size_t i = 0; i < 2; ++i) {
                const auto poll = link_double_receive(i);
                EXPECT_EQ(poll.link, kLink);
                EXPECT_EQ(poll.capacity, 9);
                EXPECT_EQ(poll.expectedReplyCode, 0x69u);
            }
        }
    }
}

TEST_F(TextCommandsTest, AFailedSendIsReturnedAndNothingIsReceived) {
    for (const auto& c : kCases) {
        link_double_reset();
        link_double_script_send(6);
        EXPECT_EQ(c.call("T1", 0), 6) << c.name;
        EXPECT_EQ(link_double_receive_count(), 0u) << c.name;
    }
}

TEST_F(TextCommandsTest, ASplitExchangeSendsInModeOneAndCollectsInModeTwo) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        link_double_reset();
        EXPECT_EQ(c.call("T1", 1), 0);
        EXPECT_EQ(link_double_send_count(), 1u);
        EXPECT_EQ(link_double_receive_count(), 0u);
        script_reply(reply_image(0x69, 1, 2));
        EXPECT_EQ(c.call("T1", 2), 0x0102);
        EXPECT_EQ(link_double_send_count(), 1u);
        EXPECT_EQ(link_double_receive_count(), 1u);
        EXPECT_EQ(link_double_receive(0).capacity, 9);
    }
}

// Calls the command from a frame that lies a page deeper on the stack.
[[gnu::noinline]] uint16_t call_deeper(const TextCommandCase& c, const char* text) {
    volatile char pad[4096];
    pad[0] = 0;
    const uint16_t status = c.call(text, 1);
    pad[sizeof pad - 1] = 0;
    return status;
}

TEST_F(TextCommandsTest, TheRequestLiesInStorageOfTheCall) {
    // A lasting buffer would be handed over at one address however deep the
    // caller's frame lies.
    for (const auto& c : kCases) {
        link_double_reset();
        EXPECT_EQ(c.call("T1", 1), 0);
        EXPECT_EQ(call_deeper(c, "T1"), 0);
        ASSERT_EQ(link_double_send_count(), 2u);
        EXPECT_NE(link_double_request_address(0), link_double_request_address(1)) << c.name;
    }
}

}  // namespace
