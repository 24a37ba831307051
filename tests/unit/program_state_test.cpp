// SPDX-License-Identifier: MIT
// The program state reads: the counted-entry reads with their cap of eight,
// the fields of one entry each, and the two counted texts.
#include <cstring>
#include <functional>

#include "support.h"

namespace {

// Runs the counted-entry and counted-text reads against a link double: a test scripts a reply,
// calls the read, then compares the recorded request and the caller's records with what it
// expects. Reply data starts at offset 9, behind the code and status bytes. counted() gives four
// reads with different entry types one signature, so one table drives the tests they share. Mode 0
// sends and collects, mode 1 only sends and mode 2 only collects. The reply buffer outlives a
// call, so loops reset the double for each case and some tests expect bytes of an earlier reply.
class ProgramStateTest : public LinkTest {};

// Fill for caller memory before a call. A reply byte of the same value would look like no write at
// all, so scripted data must not fill a whole record with it.
constexpr uint8_t kUntouched = 0xEE;

// Which of ten caller records a call changed.
using Touched = std::vector<bool>;
struct CountedOutcome {
    uint16_t status;
    Touched touched;
};
using CountedCall = std::function<CountedOutcome(uint32_t index, uint32_t entryCount, uint32_t mode)>;

// Entry is deduced from the read's own signature. The lambda holds the function pointer by value,
// so the result can live in a table and be called repeatedly, with fresh records each time.
template <class Entry>
CountedCall counted(StatusWord(OLMIX_CALL* op)(LinkHandle, uint32_t, uint32_t, Entry*, uint32_t)) {
    return [op](uint32_t index, uint32_t entryCount, uint32_t mode) {
        // Ten records are two more than the cap of eight, so a copy that ran past the cap would
        // show as touched instead of writing outside the array.
        Entry entries[10], untouched;
        std::memset(entries, kUntouched, sizeof entries);
        std::memset(&untouched, kUntouched, sizeof untouched);
        CountedOutcome out{op(7, index, entryCount, entries, mode), {}};
        // Compares the whole record, padding included, which works because both sides were filled
        // with memset. One differing byte is enough to count the record as touched.
        for (const Entry& e : entries) out.touched.push_back(std::memcmp(&e, &untouched, sizeof e) != 0);
        return out;
    };
}

// Expected pattern for a copy of n records from the front: first(3) is three true, then seven
// false. n must not exceed 10, the size of the vector.
Touched first(size_t n) {
    Touched t(10, false);
    std::fill_n(t.begin(), n, true);
    return t;
}

struct CountedRead {
    const char* name;
    uint16_t objectCode;
    // Bytes of one group in the reply, without padding. For the tree that is 4 + 2 + 1 + 8 * 4 =
    // 39.
    size_t groupSize;
    CountedCall call;
};

const CountedRead kCountedReads[] = {
    {"Program_Loop", 3, 2, counted(OLMIX_Program_Loop)},
    {"Program_Tree", 4, 39, counted(OLMIX_Program_Tree)},
    {"Function_G", 5, 9, counted(OLMIX_Function_G)},
    {"Function_M", 6, 12, counted(OLMIX_Function_M)},
};

// Eight full groups: no group is all kUntouched, so every copied record shows.
Bytes eight_groups(const CountedRead& r, uint8_t code = 0x68) {
    return reply_image(code, 3, 7, counting_data(8 * r.groupSize, 1));
}

TEST_F(ProgramStateTest, CountedReadsSendTheCountUnchangedAndCopyAtMostEight) {
    struct Case {
        uint32_t entryCount;
        uint16_t sent;
        size_t copied;
    };
    // Only the low 16 bits of entryCount count, both for the request and for the copy: 0x00050002
    // sends 2 and copies 2, and 0xFFFF0000 sends 0 and copies nothing. The cap limits the copy
    // alone, so 300 is sent as 300 while eight records are filled.
    const Case cases[] = {{0, 0, 0},     {3, 3, 3},           {8, 8, 8},           {9, 9, 8},
                          {300, 300, 8}, {0xFFFF, 0xFFFF, 8}, {0x00050002u, 2, 2}, {0xFFFF0000u, 0, 0}};
    for (const auto& r : kCountedReads) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << r.name << " entryCount " << c.entryCount);
            link_double_reset();
            // The reply is always full, so the number of touched records depends on entryCount
            // alone.
            script_reply(eight_groups(r));
            const CountedOutcome out = r.call(0x00070102u, c.entryCount, 0);
            // statusHigh 3 plays no part.
            EXPECT_EQ(out.status, 7);
            EXPECT_EQ(out.touched, first(c.copied));
            const Bytes request = sent_request();
            // Stops the test before the reads at 18 and 19 could run past a short request.
            ASSERT_EQ(request.size(), 20u);
            expect_header(request, {20, 0x38, r.objectCode, 0x0102, 0xFF, c.sent});
            EXPECT_EQ(request[18], 0);
            EXPECT_EQ(request[19], 0);
        }
    }
}

// The reply code is judged after the copy. 0x69 is not the expected 0x68, so the call returns
// 0x69, which is 105, yet the three records asked for are already filled.
TEST_F(ProgramStateTest, CountedReadsCopyAReplyWithTheWrongCodeBeforeReturningIt) {
    for (const auto& r : kCountedReads) {
        link_double_reset();
        script_reply(eight_groups(r, 0x69));
        const CountedOutcome out = r.call(0, 3, 0);
        EXPECT_EQ(out.status, 105) << r.name;
        EXPECT_EQ(out.touched, first(3)) << r.name;
    }
}

TEST_F(ProgramStateTest, CountedReadsSplitAcrossModeOneAndModeTwo) {
    for (const auto& r : kCountedReads) {
        link_double_reset();
        // No reply is scripted for this call: mode 1 returns the send status and leaves the
        // records alone.
        const CountedOutcome sent = r.call(1, 5, 1);
        EXPECT_EQ(sent.status, 0) << r.name;
        EXPECT_EQ(sent.touched, first(0)) << r.name;
        EXPECT_EQ(u16_at(sent_request(), 16), 5) << r.name;

        // The receive-only call's own entryCount bounds the copy.
        script_reply(eight_groups(r));
        const CountedOutcome collected = r.call(1, 5, 2);
        EXPECT_EQ(collected.status, 7) << r.name;
        EXPECT_EQ(collected.touched, first(5)) << r.name;
        // The counts cover both calls, so one send and one receive prove that mode 2 did not send
        // again and mode 1 did not collect.
        EXPECT_EQ(link_double_send_count(), 1u) << r.name;
        EXPECT_EQ(link_double_receive_count(), 1u) << r.name;
    }
}

// Reply data whose byte at reply offset k is k (mod 256), for `size` bytes.
Bytes offset_marked_reply(size_t size) {
    // Nine bytes precede the data, so size must be at least 9; the subtraction is unsigned and
    // would wrap below that.
    Bytes data(size - 9);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(9 + i);
    return reply_image(0x68, 0, 0, data);
}
uint32_t marked(uint32_t at) { return at & 0xFF; }
uint16_t marked_u16(uint32_t at) { return static_cast<uint16_t>(marked(at) | marked(at + 1) << 8); }
// Little-endian value of four marked bytes. Each byte wraps by itself: marked_u32(282) takes 26,
// 27, 28 and 29 and gives 0x1D1C1B1A.
uint32_t marked_u32(uint32_t at) {
    return marked(at) | marked(at + 1) << 8 | marked(at + 2) << 16 | marked(at + 3) << 24;
}

// Groups follow each other without padding, so group 1 starts at 9 + 39 = 48. A stride rounded up
// to 40 would start at 49 and shift every field checked here.
TEST_F(ProgramStateTest, ProgramTreeRecordOneComesFromThePackedSecondGroup) {
    script_reply(offset_marked_reply(9 + 2 * 39));
    ProgramTreeEntry entries[2]{};
    EXPECT_EQ(OLMIX_Program_Tree(1, 0, 2, entries, 0), 0);
    EXPECT_EQ(entries[1].value1, 0x33323130u);  // offsets 48..51
    EXPECT_EQ(entries[1].word1, 0x3534);        // 52, 53
    EXPECT_EQ(entries[1].byte1, 54);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(entries[1].values[k], marked_u32(55 + 4 * k)) << k;
}

TEST_F(ProgramStateTest, ProgramLoopRecordTwoComesFromOffsets13And14) {
    script_reply(offset_marked_reply(9 + 3 * 2));
    ProgramLoopEntry entries[3]{};
    EXPECT_EQ(OLMIX_Program_Loop(1, 0, 3, entries, 0), 0);
    EXPECT_EQ(entries[2].byte1, 13);
    EXPECT_EQ(entries[2].byte2, 14);
}

// Group 1 starts at 9 + 9 = 18 for G and at 9 + 12 = 21 for M. The replies are used in the order
// scripted, so G must be called first.
TEST_F(ProgramStateTest, FunctionGAndMRecordOneComeFromTheirPackedSecondGroups) {
    script_reply(offset_marked_reply(9 + 2 * 9));
    script_reply(offset_marked_reply(9 + 2 * 12));
    FunctionGEntry g[2]{};
    FunctionMEntry m[2]{};
    EXPECT_EQ(OLMIX_Function_G(1, 0, 2, g, 0), 0);
    EXPECT_EQ(OLMIX_Function_M(1, 0, 2, m, 0), 0);
    EXPECT_EQ(g[1].value1, marked_u32(18));
    EXPECT_EQ(g[1].value2, marked_u32(22));
    EXPECT_EQ(g[1].byte1, 26);
    EXPECT_EQ(m[1].value1, marked_u32(21));
    EXPECT_EQ(m[1].value2, marked_u32(25));
    EXPECT_EQ(m[1].word1, marked_u16(29));
    EXPECT_EQ(m[1].word2, marked_u16(31));
}

TEST_F(ProgramStateTest, GroupsTheLatestReplyDidNotCarryHoldAnEarlierReplysBytes) {
    // A full tree of eight groups, then a reply of one group: records 1..7
    // are copied from what the first reply left in the buffer.
    script_reply(offset_marked_reply(9 + 8 * 39));
    script_reply(reply_image(0x68, 0, 0, Bytes(39, 0x11)));
    ProgramTreeEntry entries[8];
    OLMIX_Program_Tree(1, 0, 8, entries, 0);
    // Clears what the first call copied, so that the values in records 1 to 7 below can only come
    // from the second call's copy out of the reply buffer.
    std::memset(entries, 0, sizeof entries);
    EXPECT_EQ(OLMIX_Program_Tree(1, 0, 8, entries, 0), 0);
    EXPECT_EQ(entries[0].value1, 0x11111111u);
    EXPECT_EQ(entries[1].value1, 0x33323130u);
    EXPECT_EQ(entries[7].value1, marked_u32(9 + 7 * 39));
    EXPECT_EQ(entries[7].values[7], marked_u32(9 + 7 * 39 + 35));  // offsets 317..320, the buffer's last
}

CurrentBlockRecord untouched_block() {
    CurrentBlockRecord block;
    std::memset(&block, kUntouched, sizeof block);
    return block;
}

// The upper halves of index and count are dropped: 0x00090004 travels as 4 and 0xABCD0102 as
// 0x0102. Unlike the counted-entry reads, the qualifier is 2, not 0xFF.
TEST_F(ProgramStateTest, CurrentBlockSendsItsCountWithQualifierTwo) {
    script_reply(reply_image(0x68, 0, 0, {0, 0, 0, 0}));
    CurrentBlockRecord block = untouched_block();
    EXPECT_EQ(OLMIX_Current_Block(1, 0x00090004u, 0xABCD0102u, &block, 0), 0);
    const Bytes request = sent_request();
    ASSERT_EQ(request.size(), 20u);
    expect_header(request, {20, 0x38, 25, 4, 2, 0x0102});
    EXPECT_EQ(request[18], 0);
    EXPECT_EQ(request[19], 0);
}

// The word lies at offsets 9 and 10, low byte first, the byte at 11, the count at 12 and the text
// from 13. With a count of 5, A to E are copied and the rest of textBytes keeps its fill.
TEST_F(ProgramStateTest, CurrentBlockCopiesItsFieldsAndExactlyTheCountedText) {
    for (uint8_t n : {0, 5}) {
        SCOPED_TRACE(testing::Message() << "count " << int(n));
        link_double_reset();
        // More text bytes than the count announces: the count alone decides.
        script_reply(reply_image(0x68, 0, 0, {0x34, 0x12, 0x56, n, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
        CurrentBlockRecord block = untouched_block();
        EXPECT_EQ(OLMIX_Current_Block(1, 0, 0, &block, 0), 0);
        EXPECT_EQ(block.word1, 0x1234);
        EXPECT_EQ(block.byte1, 0x56);
        EXPECT_EQ(block.textCount, n);
        for (size_t i = 0; i < sizeof block.textBytes; ++i) {
            EXPECT_EQ(block.textBytes[i], i < n ? 'A' + i : kUntouched) << i;
        }
    }
}

TEST_F(ProgramStateTest, CurrentBlockTextBeyondTheLatestReplyHoldsAnEarlierReplysBytes) {
    script_reply(reply_image(0x68, 0, 0, {0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'}));
    // Announces six characters but carries two, so the other four come from offsets 15 to 18,
    // where the first reply left c to f.
    script_reply(reply_image(0x68, 0, 0, {0, 0, 0, 6, 'X', 'Y'}));
    CurrentBlockRecord block = untouched_block();
    OLMIX_Current_Block(1, 0, 0, &block, 0);
    EXPECT_EQ(OLMIX_Current_Block(1, 0, 0, &block, 0), 0);
    EXPECT_EQ(Bytes(block.textBytes, block.textBytes + 6), (Bytes{'X', 'Y', 'c', 'd', 'e', 'f'}));
}

TEST_F(ProgramStateTest, CommentSendsItsSelectorAsOne32BitValueAtOffset16) {
    // The second and third selectors show that the high half is rewritten
    // by every call, also to zero.
    for (uint32_t selector : {0x12345678u, 0x00000001u, 0xFFFF0000u}) {
        SCOPED_TRACE(testing::Message() << std::hex << selector);
        link_double_reset();
        // Mode 1 collects no reply, so a null record is enough here.
        EXPECT_EQ(OLMIX_Comment(1, selector, nullptr, 1), 0);
        const Bytes request = sent_request();
        ASSERT_EQ(request.size(), 20u);
        // The header's count field is the low half of the selector, and bytes 18 and 19 hold the
        // high half. For 0xFFFF0000 the field is 0 and the two bytes are FF FF.
        expect_header(request, {20, 0x38, 28, 0, 3, static_cast<uint16_t>(selector)});
        EXPECT_EQ(u32_at(request, 16), selector);  // 0x12345678: bytes 78 56 34 12
    }
}

TEST_F(ProgramStateTest, CommentWithCountZeroWritesOnlyTheCount) {
    script_reply(reply_image(0x68, 0, 0, {0, 'A', 'B'}));
    CommentRecord record;
    std::memset(&record, kUntouched, sizeof record);
    EXPECT_EQ(OLMIX_Comment(1, 0, &record, 0), 0);
    EXPECT_EQ(record.textCount, 0);
    for (uint8_t b : record.textBytes) EXPECT_EQ(b, kUntouched);
}

TEST_F(ProgramStateTest, LongestTextsAreCopiedWholeFromBeyondTheAnnouncedCapacity) {
    // The link double delivers images longer than 124 bytes as scripted,
    // up to the last byte that each copy can read.
    Bytes comment = reply_image(0x68, 0, 0, counting_data(256, 0x40));
    // The count is one byte, so 255 is the longest text. Here it sits at offset 9 with text at 10
    // to 264; in the block it sits at 12 with text at 13 to 267.
    comment[9] = 255;
    Bytes block = reply_image(0x68, 0, 0, counting_data(259, 0x80));
    block[12] = 255;
    ASSERT_EQ(comment.size(), 265u);
    ASSERT_EQ(block.size(), 268u);
    script_reply(comment);
    script_reply(block);
    CommentRecord commentRecord{};
    CurrentBlockRecord blockRecord{};
    EXPECT_EQ(OLMIX_Comment(1, 0, &commentRecord, 0), 0);
    EXPECT_EQ(OLMIX_Current_Block(1, 0, 0, &blockRecord, 0), 0);
    EXPECT_EQ(commentRecord.textCount, 255);
    EXPECT_EQ(Bytes(std::begin(commentRecord.textBytes), std::end(commentRecord.textBytes)),
              Bytes(comment.begin() + 10, comment.end()));
    EXPECT_EQ(blockRecord.textCount, 255);
    EXPECT_EQ(Bytes(std::begin(blockRecord.textBytes), std::end(blockRecord.textBytes)),
              Bytes(block.begin() + 13, block.end()));
}

// As with the counted entries, 105 is the wrong code 0x69 itself, and the fields and text are in
// the caller's record by then.
TEST_F(ProgramStateTest, TextReadsCopyAReplyWithTheWrongCodeBeforeReturningIt) {
    script_reply(reply_image(0x69, 0, 0, {2, 'o', 'k'}));
    script_reply(reply_image(0x69, 0, 0, {0x34, 0x12, 0x56, 1, 'z'}));
    CommentRecord comment{};
    CurrentBlockRecord block{};
    EXPECT_EQ(OLMIX_Comment(1, 0, &comment, 0), 105);
    EXPECT_EQ(OLMIX_Current_Block(1, 0, 0, &block, 0), 105);
    EXPECT_EQ(comment.textCount, 2);
    EXPECT_EQ(comment.textBytes[1], 'k');
    EXPECT_EQ(block.word1, 0x1234);
    EXPECT_EQ(block.textBytes[0], 'z');
}

}  // namespace
