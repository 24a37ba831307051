// SPDX-License-Identifier: MIT
// The block write: the fixed 118-byte request rewritten whole on every call,
// the lead character and counted rest, the refused texts, the byte status.
#include <cstring>
#include <string>

#include "guarded_text.h"
#include "support.h"

namespace {

// Block writes are checked byte by byte against a request whose size never follows the text. The
// first character goes to offset 26, the number of remaining characters to 27, and those
// characters to 28 onwards, padded with zeros. An accepted text leads to one send and then to
// receives until a reply arrives, whose code and low status byte decide the result. Refused texts
// and failed sends end the call earlier. The request buffer survives between calls, which is why
// leftovers and untouched bytes are tested.
constexpr uint32_t kLink = 0x0A0B0C0D;
constexpr size_t kRestText = 28;
// Offset 28 plus 90 bytes gives the request size of 118. With the lead character, the longest
// accepted text has 91 characters.
constexpr size_t kRestTextBytes = 90;

// Characters 1, 2, 3, ... offset by `seed`, never zero.
std::string block_text(size_t n, uint8_t seed = 0x40) {
    // The remainder is taken before the seed is added, so the highest byte is seed + 0x7F. Seeds
    // from 1 to 0x80 therefore never wrap to zero, which would end the C string early.
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(seed + i % 0x80));
    return s;
}

class BlockWriteTest : public LinkTest {
protected:
    // Writes `text` with a successful reply and returns the request sent.
    Bytes write(const std::string& text, uint32_t longValue = 0x00010002, uint32_t firstWord = 0x1234,
                uint32_t secondWord = 0xABCD) {
        // Starts each write from a clean record, so the counts below must be exactly one and
        // sent_request() returns this call's bytes.
        link_double_reset();
        script_reply(reply_image(0x69, 0, 0));
        EXPECT_EQ(OLMIX_WriteBloc2(kLink, longValue, firstWord, secondWord, text.c_str()), 0);
        EXPECT_EQ(link_double_send_count(), 1u);
        EXPECT_EQ(link_double_receive_count(), 1u);
        return sent_request();
    }
};

// The number arguments are stored little-endian: longValue in full at 16, then the low halves of
// the two words at 20 and 22. The 0xFFFF above 0x1234 must not appear. A single character leaves a
// count of 0 and an empty rest.
TEST_F(BlockWriteTest, AOneCharacterTextFillsTheWholeFixedRequest) {
    const Bytes request = write("N", 0x00010002, 0xFFFF1234u, 0x0000ABCD);
    ASSERT_EQ(request.size(), 118u);
    // count reads the low half of longValue.
    expect_header(request, {118, 0x39, 37, 0, 0x80, 2});
    const Bytes values(request.begin() + 16, request.begin() + 28);
    EXPECT_EQ(values, (Bytes{0x02, 0x00, 0x01, 0x00, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x00, 'N', 0}));
    EXPECT_EQ(Bytes(request.begin() + kRestText, request.end()), Bytes(kRestTextBytes, 0));
}

// Upper limit: 1 lead character and 90 more fill offsets 28 to 117, which leaves no room for a
// terminator. The count at 27 is what tells the length.
TEST_F(BlockWriteTest, ANinetyOneCharacterTextFillsRestTextCompletely) {
    const std::string text = block_text(91);
    const Bytes request = write(text);
    ASSERT_EQ(request.size(), 118u);
    EXPECT_EQ(request[26], static_cast<uint8_t>(text[0]));
    EXPECT_EQ(request[27], 90);
    EXPECT_EQ(Bytes(request.begin() + kRestText, request.end()), Bytes(text.begin() + 1, text.end()));
}

// The first write leaves 49 characters in the rest. The second has 4, so the 86 bytes behind them
// must be cleared again.
TEST_F(BlockWriteTest, AShortTextAfterALongOneLeavesNothingOfTheLongOne) {
    write(block_text(50, 0x21));
    const Bytes request = write("ABCDE");
    ASSERT_EQ(request.size(), 118u);
    EXPECT_EQ(u16_at(request, 2), 118);
    EXPECT_EQ(request[26], 'A');
    EXPECT_EQ(request[27], 4);
    const Bytes rest(request.begin() + kRestText, request.end());
    Bytes expected(kRestTextBytes, 0);
    std::memcpy(expected.data(), "BCDE", 4);
    EXPECT_EQ(rest, expected);
}

// With code 0x69 the low status byte is the result. Any other code is returned itself, so 0x68
// wins over the status 5 beside it.
TEST_F(BlockWriteTest, RepliesGiveTheByteStatusOrTheWrongCode) {
    struct Reply {
        uint8_t code, high, low;
        uint16_t status;
    };
    for (const Reply r : {Reply{0x69, 1, 2, 2}, Reply{0x69, 0, 0, 0}, Reply{0x68, 0, 5, 0x68}}) {
        link_double_reset();
        // The 2 delays the reply to the third receive. The call has to repeat the receive with
        // unchanged arguments and must not send again.
        script_reply(reply_image(r.code, r.high, r.low), 2);
        EXPECT_EQ(OLMIX_WriteBloc2(kLink, 0, 0, 0, "N10"), r.status) << int{r.code};
        EXPECT_EQ(link_double_send_count(), 1u);
        ASSERT_EQ(link_double_receive_count(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(link_double_receive(i).link, kLink);
            EXPECT_EQ(link_double_receive(i).capacity, 124);
            EXPECT_EQ(link_double_receive(i).expectedReplyCode, 0x69u);
        }
    }
}

// The reply is scripted although it must stay unused: a call that went on to receive after the
// failed send would find it.
TEST_F(BlockWriteTest, AFailedSendIsReturnedAndNothingIsReceived) {
    for (const uint16_t status : {uint16_t{6}, uint16_t{9}}) {
        link_double_reset();
        link_double_script_send(status);
        script_reply(reply_image(0x69, 0, 0));
        EXPECT_EQ(OLMIX_WriteBloc2(kLink, 0, 0, 0, "N10"), status);
        EXPECT_EQ(link_double_send_count(), 1u);
        EXPECT_EQ(link_double_receive_count(), 0u);
    }
}

// Lengths 0, 92 and 200 lie outside 1 to 91 and give 4. The check has to come before the request
// is touched, otherwise 7, 8 and 9 would show up in the buffer.
TEST_F(BlockWriteTest, EmptyAndOverLongTextsAreRefusedAndTheRequestIsLeftAsItWas) {
    write(block_text(30));
    // Address of the live request buffer, read again after each refusal. A refused call sends
    // nothing, so there is no recorded request to compare.
    const auto* buffer = static_cast<const uint8_t*>(link_double_request_address(0));
    ASSERT_NE(buffer, nullptr);
    const Bytes before(buffer, buffer + 118);

    // 92 characters at the end of a page with no terminator behind them: the
    // refusal must not look further.
    const std::string over = block_text(92);
    const GuardedText unterminated(over.data(), over.size());
    ASSERT_NE(unterminated.text(), nullptr);
    const std::string longer = block_text(200);
    for (const char* text : {"", over.c_str(), longer.c_str(), unterminated.text()}) {
        link_double_reset();
        script_reply(reply_image(0x69, 0, 0));
        EXPECT_EQ(OLMIX_WriteBloc2(kLink, 7, 8, 9, text), 4);
        EXPECT_EQ(link_double_send_count(), 0u);
        EXPECT_EQ(link_double_receive_count(), 0u);
        EXPECT_EQ(Bytes(buffer, buffer + 118), before);
    }
}

}  // namespace
