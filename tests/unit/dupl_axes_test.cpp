// SPDX-License-Identifier: MIT
// The duplicated-axes read: its list request, the entry limit and the
// item-count test that follows the fill, and the eight records copied from
// fixed offsets before the reply code is compared.
#include <array>
#include <cstring>
#include <vector>

#include "support.h"

namespace {

// Drives OLMIX_Dupl_Axes against a scripted link double and checks the bytes it sends, the calls
// it refuses and the records it fills. A call passes several stops in order: the entry limit, the
// fill of the request buffer, the test on the summed item counts, and only then the link. The
// request and reply buffers last from call to call, so a test that depends on leftover bytes first
// makes a call that sets them. Records start out as 0xA5 bytes, which shows whether a reply was
// copied into them.
class DuplAxesTest : public LinkTest {};

using Records = std::array<DuplAxesRecord, 9>;

// memset reaches padding as well as fields, which a later bytewise comparison relies on. The ninth
// element lies past the eight that the operation writes and acts as a guard.
Records untouched_records() {
    Records records;
    std::memset(records.data(), 0xA5, sizeof records);
    return records;
}

// Compares raw storage, any padding included, so both arrays need the same bytewise fill to begin
// with.
bool same(const Records& a, const Records& b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; }

// The operation's request buffer, learned from a send.
const uint8_t* dupl_axes_request_buffer() {
    link_double_reset();
    // With a count of 0 and mode 1 neither the list nor the records are used, so both may be null.
    OLMIX_Dupl_Axes(1, 0, 0, nullptr, nullptr, 1);
    const auto* buffer = static_cast<const uint8_t*>(link_double_request_address(0));
    // Drops the learning send, so that the caller's send and receive counts start from zero. The
    // pointer stays usable because it points at the operation's lasting buffer.
    link_double_reset();
    return buffer;
}

// A reply whose byte at offset k is k, through offset 120.
Bytes offset_marked_reply(uint8_t replyCode = 0x68, uint8_t statusHigh = 0, uint8_t statusLow = 0) {
    // Reply data begins at offset 9, so 112 bytes counting up from 9 end at offset 120: eight
    // groups of 14.
    return reply_image(replyCode, statusHigh, statusLow, counting_data(112, 9));
}

// Little-endian value of four consecutive marked bytes: from offset 19 they are 0x13, 0x14, 0x15
// and 0x16, which gives 0x16151413.
uint32_t u32_of_offsets(uint32_t first) { return first | (first + 1) << 8 | (first + 2) << 16 | (first + 3) << 24; }

TEST_F(DuplAxesTest, SendsTheListRequestForObject19) {
    // A refused list of three entries, its third ref1 zero, leaves zero in
    // the two bytes behind a two-entry list, as a fresh buffer would.
    const ObjectRef prepare[] = {{9, 9, 9}, {9, 9, 9}, {0, 9, 9}};
    // 9 + 9 + 9 = 27 is over the item limit of 8. The refusal comes after the fill, so offsets 30
    // and 31 already hold the zero ref1.
    ASSERT_EQ(OLMIX_Dupl_Axes(1, 0, 3, prepare, nullptr, 0), 0xFFFD);
    // Length 0x20 is 18 header bytes, two entries of 6 and the two bytes behind them.
    const Bytes expected = {0x00, 0x00, 0x20, 0x00, 0x38, 0x06, 0x01, 0x01, 0x16, 0x01, 0x00,
                            0x13, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00,
                            0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00};
    const ObjectRef list[] = {{1, 2, 3}, {4, 5, 5}};
    script_reply(offset_marked_reply());
    auto records = untouched_records();
    // Index and count are cut to 16 bits, here to 0 and 2. The item counts 3 + 5 = 8 just meet the
    // limit.
    EXPECT_EQ(OLMIX_Dupl_Axes(3, 0xFFFF0000u, 0xABCD0002u, list, records.data(), 0), 0);
    EXPECT_EQ(sent_request(), expected);
    const auto r = link_double_receive(0);
    EXPECT_EQ(r.link, 3u);
    // 121 bytes cover offsets 0 to 120, the end of the eighth group.
    EXPECT_EQ(r.capacity, 121);
    EXPECT_EQ(r.expectedReplyCode, 0x68u);
}

// The sum is held in 16 bits and read as signed, and a list is refused when it exceeds 8. So 9 +
// 0xFFFF wraps to 8 and passes, 0x8000 reads as -32768 and passes, and 0xFFFF + 0xFFFF + 11 wraps
// to 9 and is refused.
TEST_F(DuplAxesTest, ItemCountsAddUpInSixteenSignedBits) {
    struct Case {
        const char* name;
        std::vector<uint16_t> itemCounts;
        bool admitted;
    };
    const Case cases[] = {
        {"3+5", {3, 5}, true},
        {"3+6", {3, 6}, false},
        {"9", {9}, false},
        {"9+0xFFFF", {9, 0xFFFF}, true},
        {"0x7FFF", {0x7FFF}, false},
        {"0x8000", {0x8000}, true},
        {"0x7FFF+1 wraps negative", {0x7FFF, 1}, true},
        {"0xFFFF+0xFFFF+11", {0xFFFF, 0xFFFF, 11}, false},
        {"126 zeros", std::vector<uint16_t>(126, 0), true},
    };
    const uint8_t* buffer = dupl_axes_request_buffer();
    ASSERT_NE(buffer, nullptr);
    for (const auto& c : cases) {
        std::vector<ObjectRef> list;
        for (size_t k = 0; k < c.itemCounts.size(); ++k) {
            list.push_back({static_cast<uint16_t>(0x100 + k), static_cast<uint16_t>(0x200 + k), c.itemCounts[k]});
        }
        const auto n = static_cast<uint16_t>(list.size());
        // Mode 2 sends nothing, yet it must fill the buffer and apply the same sum test as mode 0.
        for (const uint32_t mode : {0u, 2u}) {
            link_double_reset();
            if (c.admitted) script_reply(offset_marked_reply());
            auto records = untouched_records();
            const uint16_t result = OLMIX_Dupl_Axes(1, 7, n, list.data(), records.data(), mode);
            // Admitted or refused, the list stands in the request buffer.
            const Bytes request(buffer, buffer + 20 + 6 * n);
            // The bytes come from the buffer itself, because a refused call or one in mode 2
            // leaves no sent request to look at.
            expect_header(request, {static_cast<uint16_t>(20 + 6 * n), 0x38, 19, 7, 1, n});
            for (size_t k = 0; k < n; ++k) {
                EXPECT_EQ(u16_at(request, 18 + 6 * k), list[k].ref1) << c.name;
                EXPECT_EQ(u16_at(request, 20 + 6 * k), list[k].ref2) << c.name;
                EXPECT_EQ(u16_at(request, 22 + 6 * k), list[k].itemCount) << c.name;
            }
            if (c.admitted) {
                EXPECT_EQ(result, 0) << c.name << ' ' << mode;
                EXPECT_EQ(link_double_receive_count(), 1u) << c.name << ' ' << mode;
                EXPECT_EQ(records[0].byte1, 9) << c.name << ' ' << mode;
            } else {
                EXPECT_EQ(result, 0xFFFD) << c.name << ' ' << mode;
                EXPECT_EQ(link_double_send_count(), 0u) << c.name << ' ' << mode;
                EXPECT_EQ(link_double_receive_count(), 0u) << c.name << ' ' << mode;
                EXPECT_TRUE(same(records, untouched_records())) << c.name << ' ' << mode;
            }
        }
    }
}

TEST_F(DuplAxesTest, MoreThan126EntriesAreRefusedBeforeTheBufferIsWritten) {
    const uint8_t* buffer = dupl_axes_request_buffer();
    ASSERT_NE(buffer, nullptr);
    // Zero item counts would pass the sum test: only the entry limit stops them.
    const std::vector<ObjectRef> list(127, ObjectRef{0xEEEE, 0xEEEE, 0});
    // The list holds 127 entries, so a count of 0xFFFF must be refused before the list is walked.
    // 0x0001FFFF is cut to the same 0xFFFF.
    for (const uint32_t count : {127u, 0xFFFFu, 0x0001FFFFu}) {
        for (const uint32_t mode : {0u, 1u, 2u}) {
            link_double_reset();
            // 776 is 20 + 6 * 126, the longest request that the entry limit allows.
            const Bytes before(buffer, buffer + 776);
            auto records = untouched_records();
            EXPECT_EQ(OLMIX_Dupl_Axes(1, 0, count, list.data(), records.data(), mode), 0xFFFD) << count << ' ' << mode;
            EXPECT_EQ(Bytes(buffer, buffer + 776), before) << count << ' ' << mode;
            EXPECT_EQ(link_double_send_count(), 0u);
            EXPECT_EQ(link_double_receive_count(), 0u);
            EXPECT_TRUE(same(records, untouched_records()));
        }
    }
    // 126 entries fill the buffer to its last counted byte.
    EXPECT_EQ(OLMIX_Dupl_Axes(1, 0, 126, list.data(), nullptr, 1), 0);
    const Bytes request = sent_request();
    ASSERT_EQ(request.size(), 776u);
    // The 126th entry starts at 18 + 6 * 125 = 768. Offset 774 lies behind it and stays zero,
    // since a 127th entry is never written.
    EXPECT_EQ(u16_at(request, 768), 0xEEEE);
    EXPECT_EQ(u16_at(request, 774), 0);
}

TEST_F(DuplAxesTest, ARefusedListLeavesItsEntriesBehindAShorterOne) {
    const ObjectRef refused[] = {{1, 1, 5}, {0xBEEF, 2, 5}, {3, 3, 5}};
    // The sum of 15 is refused, but by then the second entry's ref1 stands at offset 24.
    EXPECT_EQ(OLMIX_Dupl_Axes(1, 0, 3, refused, nullptr, 0), 0xFFFD);
    const ObjectRef one[] = {{7, 7, 1}};
    EXPECT_EQ(OLMIX_Dupl_Axes(1, 0, 1, one, nullptr, 1), 0);
    const Bytes request = sent_request();
    // One entry takes offsets 18 to 23 and the length counts two bytes more, so the refused list's
    // 0xBEEF is sent along.
    ASSERT_EQ(request.size(), 26u);
    EXPECT_EQ(u16_at(request, 18), 7);
    EXPECT_EQ(u16_at(request, 24), 0xBEEF);
}

TEST_F(DuplAxesTest, AnEmptyListIsSentWithoutReadingTheList) {
    script_reply(offset_marked_reply());
    auto records = untouched_records();
    EXPECT_EQ(OLMIX_Dupl_Axes(1, 4, 0, nullptr, records.data(), 0), 0);
    const Bytes request = sent_request();
    ASSERT_EQ(request.size(), 20u);
    expect_header(request, {20, 0x38, 19, 4, 1, 0});
    // The records do not depend on the count: even an empty list gets the eighth one, from offset
    // 9 + 14 * 7 = 107.
    EXPECT_EQ(records[7].byte1, 107);
}

TEST_F(DuplAxesTest, AllEightRecordsComeFromFixed14ByteGroups) {
    script_reply(offset_marked_reply());
    auto records = untouched_records();
    EXPECT_EQ(OLMIX_Dupl_Axes(1, 0, 0, nullptr, records.data(), 0), 0);
    for (uint32_t k = 0; k < 8; ++k) {
        // A group is two single bytes and three 32-bit values without gaps, 2 + 12 = 14 bytes.
        const uint32_t group = 9 + 14 * k;
        EXPECT_EQ(records[k].byte1, group) << k;
        EXPECT_EQ(records[k].byte2, group + 1) << k;
        EXPECT_EQ(records[k].value1, u32_of_offsets(group + 2)) << k;
        EXPECT_EQ(records[k].value2, u32_of_offsets(group + 6)) << k;
        EXPECT_EQ(records[k].value3, u32_of_offsets(group + 10)) << k;
    }
    // Spelled out for the first and the last group.
    EXPECT_EQ(records[0].value3, 0x16151413u);
    EXPECT_EQ(records[7].byte1, 107);
    EXPECT_EQ(records[7].value3, 0x78777675u);
    Records ninthUntouched = untouched_records();
    EXPECT_EQ(std::memcmp(&records[8], &ninthUntouched[8], sizeof(DuplAxesRecord)), 0);
}

TEST_F(DuplAxesTest, AShortReplyLeavesEarlierReplyBytesInTheLaterGroups) {
    script_reply(offset_marked_reply());
    auto records = untouched_records();
    ASSERT_EQ(OLMIX_Dupl_Axes(1, 0, 0, nullptr, records.data(), 0), 0);
    // Length 19: only group 0 is carried; the reply's length is not consulted.
    script_reply(reply_image(0x68, 0, 0, Bytes(14, 0x55)));
    records = untouched_records();
    EXPECT_EQ(OLMIX_Dupl_Axes(1, 0, 0, nullptr, records.data(), 0), 0);
    EXPECT_EQ(records[0].byte1, 0x55);
    EXPECT_EQ(records[0].value3, 0x55555555u);
    // Offset 23 is the start of group 1. The second reply ends at offset 22, so the first reply's
    // marks remain from there on.
    EXPECT_EQ(records[1].byte1, 23);
    EXPECT_EQ(records[7].value3, 0x78777675u);
}

TEST_F(DuplAxesTest, RecordsAreCopiedBeforeTheCodeIsComparedAndTheByteStatusReturned) {
    struct Case {
        const char* name;
        uint8_t replyCode, statusHigh, statusLow;
        uint16_t result;
    };
    // A wrong reply code becomes the result itself. With the right code only the low status byte
    // is returned, so status 1,0 gives 0.
    for (const Case c : {Case{"write code", 0x69, 0, 0, 0x0069}, Case{"status 1,2", 0x68, 1, 2, 2},
                         Case{"status 1,0", 0x68, 1, 0, 0}}) {
        link_double_reset();
        script_reply(offset_marked_reply(c.replyCode, c.statusHigh, c.statusLow));
        auto records = untouched_records();
        EXPECT_EQ(OLMIX_Dupl_Axes(1, 0, 0, nullptr, records.data(), 0), c.result) << c.name;
        EXPECT_EQ(records[0].byte1, 9) << c.name;
        EXPECT_EQ(records[7].value3, 0x78777675u) << c.name;
    }
}

TEST_F(DuplAxesTest, NoRecordIsTouchedWithoutAReply) {
    struct Case {
        const char* name;
        void (*script)();
        uint32_t mode;
        uint16_t result;
    };
    // The cases stop at different points: mode 1 ends after the send, a failed send ends mode 0
    // before any receive, and mode 2 goes straight to the failing receive.
    const Case cases[] = {
        {"send only", [] {}, 1, 0},
        {"send fails", [] { link_double_script_send(3); }, 0, 3},
        {"receive fails", [] { script_receive_failure(9); }, 2, 9},
    };
    for (const auto& c : cases) {
        link_double_reset();
        c.script();
        auto records = untouched_records();
        EXPECT_EQ(OLMIX_Dupl_Axes(1, 0, 0, nullptr, records.data(), c.mode), c.result) << c.name;
        EXPECT_TRUE(same(records, untouched_records())) << c.name;
    }
}

}  // namespace
