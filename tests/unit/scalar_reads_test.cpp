// SPDX-License-Identifier: MIT
// The nine scalar state reads: object codes, request fields and the bytes
// that each copies from the reply.
#include <cstring>
#include <functional>

#include "support.h"

namespace {

// Checks the nine scalar reads against the link double, first the requests they send and then the
// bytes they copy. Most copy tests script a reply whose bytes name their own offsets, call the
// read in mode 0, and look for those values in the caller's area, often with a spare element
// behind it that must keep its fill. The copy uses fixed offsets from 9 on, whatever the reply's
// length or code. The reply buffer is shared between calls, so what one reply leaves there can
// surface in a later read.
class ScalarReadsTest : public LinkTest {};

// Reply data whose byte at reply offset k is k, so a destination shows where
// each byte came from. Offsets 9..60 are scripted; the rest stay zero.
Bytes offset_marked_reply(uint8_t code = 0x68) {
    // 52 bytes reach offset 60, enough for the longest field here, the 26 address bytes at 9 to
    // 34.
    Bytes data(52);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(9 + i);
    return reply_image(code, 0, 0, data);
}

struct RequestCase {
    const char* name;
    uint16_t objectCode;
    std::function<uint16_t(uint32_t index, uint32_t mode)> call;
};

TEST_F(ScalarReadsTest, EachSendsItsObjectCodeWithTheStandardFixedReadHeader) {
    // Static storage lets the lambdas below use these areas without capturing them.
    static uint8_t bytes[64];
    static uint16_t words[16];
    static TaggedValue shift;
    static CurrentLineRecord line;
    const RequestCase cases[] = {
        {"Equiv_Address", 1, [](uint32_t i, uint32_t m) { return OLMIX_Equiv_Address(5, i, bytes, m); }},
        {"Acc_Modulation", 11, [](uint32_t i, uint32_t m) { return OLMIX_Acc_Modulation(5, i, bytes, m); }},
        {"Angular_Shift", 12, [](uint32_t i, uint32_t m) { return OLMIX_Angular_Shift(5, i, &shift, m); }},
        {"Mark", 13, [](uint32_t i, uint32_t m) { return OLMIX_Mark(5, i, words, m); }},
        {"Mirror", 14, [](uint32_t i, uint32_t m) { return OLMIX_Mirror(5, i, bytes, m); }},
        {"Physical_Axes", 26, [](uint32_t i, uint32_t m) { return OLMIX_Physical_Axes(5, i, bytes, m); }},
        {"AxesData3", 34, [](uint32_t i, uint32_t m) { return OLMIX_AxesData3(5, i, words, m); }},
        {"Mirror2", 35, [](uint32_t i, uint32_t m) { return OLMIX_Mirror2(5, i, words, m); }},
        {"Current_Line", 36, [](uint32_t i, uint32_t m) { return OLMIX_Current_Line(5, i, 1, &line, m); }},
    };
    for (const auto& c : cases) {
        link_double_reset();
        // Mode 1 only sends, so no reply has to be scripted. The index 0x00070102 loses its upper
        // half and travels as 0x0102.
        EXPECT_EQ(c.call(0x00070102u, 1), 0) << c.name;
        const Bytes request = sent_request();
        ASSERT_EQ(request.size(), 20u) << c.name;
        expect_header(request, {20, 0x38, c.objectCode, 0x0102, 0xFF, 1});
        EXPECT_EQ(request[18], 0) << c.name;
        EXPECT_EQ(request[19], 0) << c.name;
        EXPECT_EQ(link_double_receive_count(), 0u) << c.name;
    }
}

TEST_F(ScalarReadsTest, EquivAddressCopiesOffsets9To34AndNoFurther) {
    script_reply(offset_marked_reply());
    // One byte more than the read fills; the last must keep 0xEE.
    uint8_t address[27];
    std::memset(address, 0xEE, sizeof address);
    EXPECT_EQ(OLMIX_Equiv_Address(1, 0, address, 0), 0);
    for (size_t i = 0; i < 26; ++i) EXPECT_EQ(address[i], 9 + i) << i;
    EXPECT_EQ(address[26], 0xEE);
}

TEST_F(ScalarReadsTest, PhysicalAxesCopiesExactlyNineBytes) {
    script_reply(offset_marked_reply());
    uint8_t axes[10];
    std::memset(axes, 0xEE, sizeof axes);
    EXPECT_EQ(OLMIX_Physical_Axes(1, 0, axes, 0), 0);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(axes[i], 9 + i) << i;
    EXPECT_EQ(axes[9], 0xEE);
}

TEST_F(ScalarReadsTest, SingleBytesComeFromOffset9) {
    // One reply for each of the two calls below.
    script_reply(offset_marked_reply());
    script_reply(offset_marked_reply());
    uint8_t modulation[2] = {0xEE, 0xEE}, mirror[2] = {0xEE, 0xEE};
    OLMIX_Acc_Modulation(1, 0, modulation, 0);
    OLMIX_Mirror(1, 0, mirror, 0);
    EXPECT_EQ(modulation[0], 9);
    EXPECT_EQ(modulation[1], 0xEE);
    EXPECT_EQ(mirror[0], 9);
    EXPECT_EQ(mirror[1], 0xEE);
}

// The value follows the one-byte tag directly, at offsets 10 to 13, with no alignment gap.
TEST_F(ScalarReadsTest, AngularShiftTakesTheTagThenALittleEndianValue) {
    script_reply(reply_image(0x68, 0, 0, {0xA5, 0x78, 0x56, 0x34, 0x12}));
    TaggedValue shift{};
    EXPECT_EQ(OLMIX_Angular_Shift(1, 0, &shift, 0), 0);
    EXPECT_EQ(shift.tag, 0xA5);
    EXPECT_EQ(shift.value, 0x12345678u);
}

// Nine words take 18 bytes, offsets 9 to 26. The tenth element guards the end of the array.
TEST_F(ScalarReadsTest, MarkFillsNineLittleEndianWords) {
    Bytes data = counting_data(20, 0x10);
    data[0] = 0x34;
    data[1] = 0x12;
    script_reply(reply_image(0x68, 0, 0, data));
    uint16_t marks[10];
    std::fill(std::begin(marks), std::end(marks), 0xEEEE);
    EXPECT_EQ(OLMIX_Mark(1, 0, marks, 0), 0);
    EXPECT_EQ(marks[0], 0x1234);
    EXPECT_EQ(marks[8], (data[17] << 8) | data[16]);  // reply offsets 25 and 26
    EXPECT_EQ(marks[9], 0xEEEE);
}

// Both reads get the same two bytes, 12 34, so the results differ by byte order alone: 0x1234 for
// Mirror2 and 0x3412 for AxesData3.
TEST_F(ScalarReadsTest, Mirror2ReadsItsWordMostSignificantByteFirstAndAxesData3Least) {
    script_reply(reply_image(0x68, 0, 0, {0x12, 0x34}));
    script_reply(reply_image(0x68, 0, 0, {0x12, 0x34}));
    uint16_t mirror = 0, axesData = 0;
    EXPECT_EQ(OLMIX_Mirror2(1, 0, &mirror, 0), 0);
    EXPECT_EQ(OLMIX_AxesData3(1, 0, &axesData, 0), 0);
    EXPECT_EQ(mirror, 0x1234);
    EXPECT_EQ(axesData, 0x3412);
}

// The count affects the request only, where its low half travels: 0x12340007 is sent as 7. Even a
// count of 0 fills all three fields.
TEST_F(ScalarReadsTest, CurrentLineSendsTheCountAndCopiesTheSameFieldsWhateverItIs) {
    for (uint32_t count : {0u, 1u, 0xFFFFu, 0x12340007u}) {
        link_double_reset();
        script_reply(reply_image(0x68, 0, 0, {1, 0, 0, 0, 2, 0, 3, 0}));
        CurrentLineRecord line{};
        EXPECT_EQ(OLMIX_Current_Line(1, 4, count, &line, 0), 0);
        expect_header(sent_request(), {20, 0x38, 36, 4, 0xFF, static_cast<uint16_t>(count)});
        EXPECT_EQ(line.value1, 1u);
        EXPECT_EQ(line.word1, 2);
        EXPECT_EQ(line.word2, 3);
    }
}

// 105 is the unexpected code 0x69 itself. The tag from offset 9 and the value from 10 to 13 have
// been stored all the same.
TEST_F(ScalarReadsTest, AWrongReplyCodeIsReturnedAfterTheCopy) {
    script_reply(offset_marked_reply(0x69));
    TaggedValue shift{};
    EXPECT_EQ(OLMIX_Angular_Shift(1, 0, &shift, 0), 105);
    EXPECT_EQ(shift.tag, 9);
    EXPECT_EQ(shift.value, 0x0D0C0B0Au);
}

TEST_F(ScalarReadsTest, AFieldTheReplyDidNotReachHoldsWhatAnEarlierReplyLeft) {
    // A long reply, then one without data: the copy reads its fixed offsets
    // all the same, from what the reply buffer holds.
    script_reply(offset_marked_reply());
    script_reply(reply_image(0x68, 0, 0));
    uint8_t axes[9] = {};
    OLMIX_Physical_Axes(1, 0, axes, 0);
    // Wipes the first call's result, so the values checked below must have been copied again by
    // the second call.
    std::memset(axes, 0, sizeof axes);
    EXPECT_EQ(OLMIX_Physical_Axes(1, 0, axes, 0), 0);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(axes[i], 9 + i) << i;
}

TEST_F(ScalarReadsTest, ModeTwoFillsTheCallersAreaFromTheDeliveredReply) {
    script_reply(reply_image(0x68, 0, 4, {0xAB, 0xCD}));
    uint16_t mirror = 0;
    // Mode 2 collects without sending. The 4 returned is the reply's low status byte, not an error
    // of the call.
    EXPECT_EQ(OLMIX_Mirror2(1, 0, &mirror, 2), 4);
    EXPECT_EQ(mirror, 0xABCD);
    EXPECT_EQ(link_double_send_count(), 0u);
}

}  // namespace
