// SPDX-License-Identifier: MIT
// Controller identity: the name object's nine bytes and the system word list
// with its count, bounded by what a reply can hold.
#include <cstring>

#include "support.h"

namespace {

// Two identity reads are run against scripted replies, one copying a fixed block of bytes and the
// other a counted list of words. As the low half of mode selects, a call sends, receives or does
// both. The name read ignores both the reply's length and its contents when deciding how much to
// copy. The word read trusts the announced count only up to 55 and stores the limited count in
// front of the words. Both copy before they check the reply's code and status.
class ControllerIdentityTest : public LinkTest {};

// Mode 0x00030001 must act as mode 1, since its low half counts. With no receive there is nothing
// to copy, so both output arrays keep their fill.
TEST_F(ControllerIdentityTest, RequestsAndModeOne) {
    uint8_t name[9];
    std::memset(name, 0xEE, sizeof name);
    EXPECT_EQ(OLMIX_CN_Name(2, name, 0x00030001u), 0);
    uint16_t words[56];
    std::fill(std::begin(words), std::end(words), 0xEEEE);
    EXPECT_EQ(OLMIX_CNC_System(2, words, 1), 0);

    ASSERT_EQ(link_double_send_count(), 2u);
    EXPECT_EQ(link_double_receive_count(), 0u);
    const Bytes nameRequest = sent_request(0), systemRequest = sent_request(1);
    ASSERT_EQ(nameRequest.size(), 20u);
    ASSERT_EQ(systemRequest.size(), 20u);
    expect_header(nameRequest, {20, 0x38, 24, 1, 2, 0});
    expect_header(systemRequest, {20, 0x38, 2, 0, 0xFF, 1, {6, 0, 1, 21, 0}});
    for (const Bytes* r : {&nameRequest, &systemRequest}) {
        EXPECT_EQ((*r)[18], 0);
        EXPECT_EQ((*r)[19], 0);
    }
    for (uint8_t b : name) EXPECT_EQ(b, 0xEE);
    for (uint16_t w : words) EXPECT_EQ(w, 0xEEEE);
}

// Neither a first byte of 5 or 0 nor a short length field changes the copy. The tenth data byte,
// 0x77, would land in name[9] if one byte too many were copied.
TEST_F(ControllerIdentityTest, CnNameCopiesExactlyNineBytesWhateverTheyOrTheLengthSay) {
    const Bytes counted = {5, 'A', 'X', 'I', 'S', 'E', 0, 0, 0, 0x77};
    const Bytes zeroFirst = {0, 'N', 'A', 'M', 'E', 'L', 'O', 'N', 'G', 0x77};
    for (const Bytes* data : {&counted, &zeroFirst}) {
        for (bool shortLength : {false, true}) {
            link_double_reset();
            Bytes image = reply_image(0x68, 0, 0, *data);
            if (shortLength) image[2] = 6;  // the length claims one data byte
            script_reply(image);
            uint8_t name[10];
            std::memset(name, 0xEE, sizeof name);
            EXPECT_EQ(OLMIX_CN_Name(1, name, 0), 0);
            EXPECT_EQ(Bytes(name, name + 9), Bytes(data->begin(), data->begin() + 9));
            EXPECT_EQ(name[9], 0xEE);  // no terminator, nothing past nine bytes
        }
    }
}

// A system reply: two uninterpreted bytes, the count, then words 0x1000 + i
// as far as a 124-byte reply reaches.
Bytes system_reply(uint16_t wordCount, uint8_t code = 0x68, uint8_t statusHigh = 0, uint8_t statusLow = 0) {
    // Data index d sits at reply offset 9 + d: the count is at 11 and 12, and word i starts at 13
    // + 2i. The loop ends with i = 54, whose bytes lie at 121 and 122.
    Bytes data(124 - 9, 0);
    data[0] = 0xAA;
    data[1] = 0xBB;
    data[2] = static_cast<uint8_t>(wordCount);
    data[3] = static_cast<uint8_t>(wordCount >> 8);
    for (size_t i = 0; 4 + 2 * i + 1 < data.size(); ++i) {
        data[4 + 2 * i] = static_cast<uint8_t>(i);
        data[5 + 2 * i] = 0x10;
    }
    data.back() = 0x99;  // offset 123, half of a word that does not fit
    return reply_image(code, statusHigh, statusLow, data);
}

// The limit follows from the reply size: 124 - 13 = 111 bytes hold 55 whole words. An announced 56
// or 0xFFFF is stored as 55, so words[0] always matches the number of words written.
TEST_F(ControllerIdentityTest, CncSystemStoresTheCountAndAtMostTheFiftyFiveWordsAReplyHolds) {
    struct Case {
        uint16_t wordCount;
        uint16_t stored;
    };
    const Case cases[] = {{0, 0}, {3, 3}, {54, 54}, {55, 55}, {56, 55}, {200, 55}, {0xFFFF, 55}};
    for (const auto& c : cases) {
        link_double_reset();
        const Bytes image = system_reply(c.wordCount);
        script_reply(image);
        uint16_t words[64];
        std::fill(std::begin(words), std::end(words), 0xEEEE);
        EXPECT_EQ(OLMIX_CNC_System(1, words, 0), 0) << c.wordCount;
        EXPECT_EQ(words[0], c.stored) << c.wordCount;
        for (size_t i = 0; i < c.stored; ++i) EXPECT_EQ(words[1 + i], u16_at(image, 13 + 2 * i)) << c.wordCount;
        // Entries behind the stored words must keep their fill; they are not cleared.
        for (size_t e = 1 + c.stored; e < 64; ++e) EXPECT_EQ(words[e], 0xEEEE) << c.wordCount << " entry " << e;
    }
    // With 55 words the last one, entry 55, comes from offsets 121 and 122.
    script_reply(system_reply(55));
    // 56 entries, the count and 55 words, are the most a call writes, so a caller's array of this
    // size is enough for any announced count.
    uint16_t words[56] = {};
    OLMIX_CNC_System(1, words, 0);
    // Entry 55 is word i = 54, hence 0x1000 + 0x36.
    EXPECT_EQ(words[55], 0x1036);
}

// Wrong code 0x69 gives 105, and a status gives its low byte alone, so 1, 0 counts as 0. The
// outputs are filled in each of these cases.
TEST_F(ControllerIdentityTest, BothCopyThenCheckWithByteStatus) {
    struct Reply {
        uint8_t code, statusHigh, statusLow;
        uint16_t result;
    };
    const Reply replies[] = {{0x69, 0, 0, 105}, {0x68, 1, 0, 0}, {0x68, 1, 5, 5}};
    for (const auto& r : replies) {
        link_double_reset();
        script_reply(reply_image(r.code, r.statusHigh, r.statusLow, {5, 'A', 'B', 'C', 'D', 'E', 0, 0, 0}));
        // Replies are taken in the order they were scripted, so the name has to be read before the
        // system words below.
        script_reply(system_reply(2, r.code, r.statusHigh, r.statusLow));
        uint8_t name[9] = {};
        uint16_t words[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
        EXPECT_EQ(OLMIX_CN_Name(1, name, 0), r.result) << int(r.code);
        EXPECT_EQ(OLMIX_CNC_System(1, words, 0), r.result) << int(r.code);
        EXPECT_EQ(name[5], 'E');
        EXPECT_EQ(words[0], 2);
        EXPECT_EQ(words[2], 0x1001);
        EXPECT_EQ(words[3], 0xEEEE);
    }
}

// Mode 2 takes the waiting reply without a request of its own. A count of 1 fills two entries and
// leaves the third alone.
TEST_F(ControllerIdentityTest, ModeTwoCollectsWithoutSending) {
    script_reply(system_reply(1));
    uint16_t words[3] = {0xEEEE, 0xEEEE, 0xEEEE};
    EXPECT_EQ(OLMIX_CNC_System(1, words, 2), 0);
    EXPECT_EQ(link_double_send_count(), 0u);
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 0x1000);
    EXPECT_EQ(words[2], 0xEEEE);
}

}  // namespace
