// SPDX-License-Identifier: MIT
// The axis tables: request fields, the fixed reply offsets of every record,
// the shared buffers of the three position reads, and the copy-then-check
// rule with the byte status.
#include <functional>

#include "support.h"

namespace {

// Scripted replies and recorded requests pin down how the table reads behave, without a real
// controller. The low half of mode picks the path: 0 sends and receives, 1 sends, 2 receives. A
// collected reply is copied from fixed offsets into the caller's records first, and its code and
// status are looked at afterwards. Replies are marked so that a byte's value is its own offset,
// which lets a wrong offset show up directly in a record. The three position reads share one
// request and one reply buffer, so the order of calls matters.
class AxisTablesTest : public LinkTest {};

// Marks in these replies reach 125 at most, so a record that still holds 0xEE was not written from
// a reply.
constexpr uint8_t kSentinel = 0xEE;
constexpr uint32_t kSentinelValue = 0xEEEEEEEEu;

// A reply image of `size` bytes whose byte at reply offset k is k.
Bytes offset_marked_reply(size_t size, uint8_t code = 0x68, uint8_t statusHigh = 0, uint8_t statusLow = 0) {
    // The data starts behind nine header bytes, so a 124-byte reply takes 115 data bytes, marked 9
    // to 123.
    return reply_image(code, statusHigh, statusLow, counting_data(size - 9, 9));
}

// Little-endian u32 of the marked bytes at reply offsets at..at+3.
uint32_t marked_u32(size_t at) {
    // For at = 10 the result is 0x0D0C0B0A. Nothing is masked, so at + 3 must stay below 256.
    return static_cast<uint32_t>(at) | (static_cast<uint32_t>(at + 1) << 8) | (static_cast<uint32_t>(at + 2) << 16) |
           (static_cast<uint32_t>(at + 3) << 24);
}

void fill_sentinel(TaggedValue* records, size_t n) {
    for (size_t k = 0; k < n; ++k) records[k] = {kSentinel, kSentinelValue};
}
void fill_sentinel(TaggedTriple* records, size_t n) {
    for (size_t k = 0; k < n; ++k) records[k] = {kSentinel, kSentinelValue, kSentinelValue, kSentinelValue};
}

using ValueTableCall = std::function<uint16_t(uint32_t index, TaggedValue* records, uint32_t mode)>;

struct ValueTable {
    const char* name;
    uint16_t objectCode;
    // Number of five-byte groups the call copies. End_Block has the most with 9, which is why the
    // shared record arrays hold at least nine entries.
    size_t records;
    ValueTableCall call;
};

const ValueTable kValueTables[] = {
    {"End_Block", 7, 9, [](uint32_t i, TaggedValue* r, uint32_t m) { return OLMIX_End_Block(3, i, r, m); }},
    {"Circle", 8, 4, [](uint32_t i, TaggedValue* r, uint32_t m) { return OLMIX_Circle(3, i, r, m); }},
    {"Tool_Direction", 9, 3, [](uint32_t i, TaggedValue* r, uint32_t m) { return OLMIX_Tool_Direction(3, i, r, m); }},
    {"Spindle", 10, 4, [](uint32_t i, TaggedValue* r, uint32_t m) { return OLMIX_Spindle(3, i, r, m); }},
};

// Index and mode carry extra high bits: 0xABCD0003 must go out as index 3, and 0x00070001 must act
// as mode 1. The object code is cut the same way, 0x55AA0021 going out as 0x21.
TEST_F(AxisTablesTest, EachSendsItsObjectCodeAndTheLowBitsOfIndexAndLeavesRecordsAloneInModeOne) {
    using Call = std::function<uint16_t(uint32_t index, uint32_t mode, TaggedTriple * triples, TaggedValue * values)>;
    struct Case {
        const char* name;
        uint16_t objectCode;
        Call call;
    };
    std::vector<Case> cases = {
        {"Position_OP", 17,
         [](uint32_t i, uint32_t m, TaggedTriple* t, TaggedValue*) { return OLMIX_Position_OP(3, i, t, m); }},
        {"Position_OM", 18,
         [](uint32_t i, uint32_t m, TaggedTriple* t, TaggedValue*) { return OLMIX_Position_OM(3, i, t, m); }},
        {"Position_OPOM 0x55AA0021", 0x21,
         [](uint32_t i, uint32_t m, TaggedTriple* t, TaggedValue*) {
             return OLMIX_Position_OPOM(3, i, t, m, 0x55AA0021u);
         }},
    };
    for (const auto& table : kValueTables) {
        // The lambda outlives this loop pass, but table refers to an element of the static
        // kValueTables, so the captured reference stays valid.
        cases.push_back({table.name, table.objectCode, [&table](uint32_t i, uint32_t m, TaggedTriple*, TaggedValue* v) {
                             return table.call(i, v, m);
                         }});
    }
    for (const auto& c : cases) {
        // Forgets the previous case, so that sent_request() and the receive count speak of this
        // call alone.
        link_double_reset();
        TaggedTriple triples[9];
        TaggedValue values[9];
        fill_sentinel(triples, 9);
        fill_sentinel(values, 9);
        EXPECT_EQ(c.call(0xABCD0003u, 0x00070001u, triples, values), 0) << c.name;
        const Bytes request = sent_request();
        ASSERT_EQ(request.size(), 20u) << c.name;
        expect_header(request, {20, 0x38, c.objectCode, 3, 0xFF, 1});
        EXPECT_EQ(request[18], 0) << c.name;
        EXPECT_EQ(request[19], 0) << c.name;
        EXPECT_EQ(link_double_receive_count(), 0u) << c.name;
        for (size_t k = 0; k < 9; ++k) {
            EXPECT_EQ(triples[k].tag, kSentinel) << c.name;
            EXPECT_EQ(values[k].tag, kSentinel) << c.name;
            EXPECT_EQ(values[k].value, kSentinelValue) << c.name;
        }
    }
}

// Group k has its tag at 9 + 5k and its value in the four bytes after it. Spindle record 3, for
// example, has tag 24 and its value from offsets 25 to 28.
TEST_F(AxisTablesTest, OneValueTablesReadFiveByteGroupsFromOffset9AndWriteNoFurtherRecord) {
    for (const auto& table : kValueTables) {
        link_double_reset();
        script_reply(offset_marked_reply(124));
        TaggedValue records[10];
        fill_sentinel(records, 10);
        EXPECT_EQ(table.call(0, records, 0), 0) << table.name;
        EXPECT_EQ(link_double_receive(0).capacity, 124) << table.name;
        for (size_t k = 0; k < table.records; ++k) {
            EXPECT_EQ(records[k].tag, 9 + 5 * k) << table.name << " record " << k;
            EXPECT_EQ(records[k].value, marked_u32(10 + 5 * k)) << table.name << " record " << k;
        }
        // The marks go on behind the last group, so a copy that ran one record too far would
        // replace the sentinel with a mark. End_Block would put 54 here.
        EXPECT_EQ(records[table.records].tag, kSentinel) << table.name;
        EXPECT_EQ(records[table.records].value, kSentinelValue) << table.name;
    }
}

// Checks the last End_Block group against literal numbers, independent of marked_u32: the tag is 9
// + 5 * 8 = 49, and bytes 0x32 to 0x35 form the value, lowest first.
TEST_F(AxisTablesTest, EndBlockRecordEightComesFromOffsets49To53) {
    script_reply(offset_marked_reply(124));
    TaggedValue records[9];
    fill_sentinel(records, 9);
    EXPECT_EQ(OLMIX_End_Block(1, 0, records, 0), 0);
    EXPECT_EQ(records[8].tag, 49);
    EXPECT_EQ(records[8].value, 0x35343332u);
}

// Nine groups of 13 bytes from offset 9 end at 9 + 117 - 1 = 125. A reply buffer cut down to the
// announced 124 bytes would be too small for the last value.
TEST_F(AxisTablesTest, PositionReadsNineThirteenByteGroupsThroughOffset125) {
    // The full reply is 126 bytes, two more than the announced capacity.
    script_reply(offset_marked_reply(126));
    TaggedTriple records[10];
    fill_sentinel(records, 10);
    EXPECT_EQ(OLMIX_Position_OPOM(1, 0, records, 0, 17), 0);
    EXPECT_EQ(link_double_receive(0).capacity, 124);
    for (size_t k = 0; k < 9; ++k) {
        // A group is one tag byte and three u32 values, at group + 1, + 5 and + 9. For k = 8 the
        // group starts at 113 and its last value at 122.
        const size_t group = 9 + 13 * k;
        EXPECT_EQ(records[k].tag, group) << k;
        EXPECT_EQ(records[k].value1, marked_u32(group + 1)) << k;
        EXPECT_EQ(records[k].value2, marked_u32(group + 5)) << k;
        EXPECT_EQ(records[k].value3, marked_u32(group + 9)) << k;
    }
    EXPECT_EQ(records[0].value1, 0x0D0C0B0Au);
    EXPECT_EQ(records[8].tag, 113);
    EXPECT_EQ(records[8].value3, 0x7D7C7B7Au);  // offsets 122 to 125
    EXPECT_EQ(records[9].tag, kSentinel);
    EXPECT_EQ(records[9].value1, kSentinelValue);
}

// The number of records does not depend on the reply's length. After a short reply the caller gets
// bytes left by an earlier one, together with a result of 0.
TEST_F(AxisTablesTest, EveryRecordIsWrittenWhateverTheReplyLengthFromWhatTheBufferHolds) {
    // A full reply, then one without data: the second copy reads the same
    // fixed offsets, which still hold the first reply's bytes.
    script_reply(offset_marked_reply(126));
    script_reply(reply_image(0x68, 0, 0));
    TaggedTriple triples[9];
    OLMIX_Position_OP(1, 0, triples, 0);
    // Wipes what the first call stored, so the values checked below can come only from the second
    // copy.
    fill_sentinel(triples, 9);
    EXPECT_EQ(OLMIX_Position_OM(1, 0, triples, 0), 0);
    EXPECT_EQ(triples[0].tag, 9);
    EXPECT_EQ(triples[8].value3, 0x7D7C7B7Au);

    // The same for a value table: the second reply ends before offset 9, yet all nine End_Block
    // records are filled again.
    script_reply(offset_marked_reply(124));
    script_reply(reply_image(0x68, 0, 0));
    TaggedValue values[9];
    OLMIX_End_Block(1, 0, values, 0);
    fill_sentinel(values, 9);
    EXPECT_EQ(OLMIX_End_Block(1, 0, values, 0), 0);
    for (size_t k = 0; k < 9; ++k) EXPECT_EQ(values[k].tag, 9 + 5 * k) << k;
}

// Both calls must give the same request bytes, result and records. Status low byte 7 makes the
// result nonzero, so the comparison also covers a reported status.
TEST_F(AxisTablesTest, PositionOpomWithObject17SendsWhatPositionOpSendsAndReturnsTheSame) {
    script_reply(offset_marked_reply(126, 0x68, 0, 7));
    script_reply(offset_marked_reply(126, 0x68, 0, 7));
    TaggedTriple a[9], b[9];
    EXPECT_EQ(OLMIX_Position_OPOM(9, 0x00010005u, a, 0, 17), 7);
    EXPECT_EQ(OLMIX_Position_OP(9, 0x00010005u, b, 0), 7);
    EXPECT_EQ(sent_request(0), sent_request(1));
    // Equal addresses show that both functions build their request in the same buffer, not in two
    // equal ones.
    EXPECT_EQ(link_double_request_address(0), link_double_request_address(1));
    for (size_t k = 0; k < 9; ++k) {
        EXPECT_EQ(a[k].tag, b[k].tag);
        EXPECT_EQ(a[k].value1, b[k].value1);
        EXPECT_EQ(a[k].value2, b[k].value2);
        EXPECT_EQ(a[k].value3, b[k].value3);
    }
}

// A read may be split into a send and a later receive, even across two of the position functions.
// The collecting call does not compare its own object and index with those that were sent.
TEST_F(AxisTablesTest, ASendOnlyOpIsCollectedByAReceiveOnlyOmThroughTheSharedBuffers) {
    TaggedTriple records[9];
    fill_sentinel(records, 9);
    EXPECT_EQ(OLMIX_Position_OP(4, 2, records, 1), 0);
    EXPECT_EQ(records[0].tag, kSentinel);
    // Points at the live buffer, whereas sent_request(0) gives the bytes as they were when sent.
    // The checks below need both views.
    const auto* request = static_cast<const uint8_t*>(link_double_request_address(0));
    ASSERT_NE(request, nullptr);

    script_reply(offset_marked_reply(126));
    // Mode 2 sends nothing but still fills in the request, so the buffer changes to object 18 and
    // index 6 while the recorded request keeps 17 and 2.
    EXPECT_EQ(OLMIX_Position_OM(4, 6, records, 2), 0);
    EXPECT_EQ(link_double_send_count(), 1u);
    expect_header(sent_request(0), {20, 0x38, 17, 2, 0xFF, 1});
    EXPECT_EQ(records[0].tag, 9);
    EXPECT_EQ(records[8].value3, 0x7D7C7B7Au);
    // The receive-only call filled the one request buffer that OP sent from.
    EXPECT_EQ(request[11], 18);
    EXPECT_EQ(request[13], 6);
}

// Records are filled even when the result is nonzero, so a caller cannot take changed records as a
// sign of success.
TEST_F(AxisTablesTest, CopyThenCheckWithByteStatus) {
    struct Reply {
        uint8_t code, statusHigh, statusLow;
        uint16_t result;
    };
    // A code other than 0x68 is itself the result, 0x69 giving 105. With 0x68 the low status byte
    // is the result and the high one is ignored, so 3, 0 gives 0. A reply code of 0 also gives 0.
    const Reply replies[] = {{0x69, 0, 0, 105}, {0x68, 3, 0, 0}, {0x68, 1, 2, 2}, {0x00, 0, 0, 0}};
    for (const auto& r : replies) {
        for (const auto& table : kValueTables) {
            link_double_reset();
            script_reply(offset_marked_reply(124, r.code, r.statusHigh, r.statusLow));
            TaggedValue records[9];
            fill_sentinel(records, 9);
            EXPECT_EQ(table.call(0, records, 0), r.result) << table.name << " code " << int(r.code);
            // Looking at the last record proves that the copy ran to its end before the check. For
            // Tool_Direction that is record 2 with tag 19.
            EXPECT_EQ(records[table.records - 1].tag, 9 + 5 * (table.records - 1)) << table.name;
        }
        link_double_reset();
        script_reply(offset_marked_reply(126, r.code, r.statusHigh, r.statusLow));
        TaggedTriple triples[9];
        fill_sentinel(triples, 9);
        EXPECT_EQ(OLMIX_Position_OPOM(1, 0, triples, 0, 18), r.result) << "code " << int(r.code);
        EXPECT_EQ(triples[8].tag, 113);
    }
}

// Unlike a reply with a wrong code, a failed receive returns its own status before anything is
// copied. One failure is scripted for each of the two calls.
TEST_F(AxisTablesTest, AFailedReceiveLeavesTheRecordsAlone) {
    script_receive_failure(9);
    script_receive_failure(9);
    TaggedTriple triples[9];
    TaggedValue values[9];
    fill_sentinel(triples, 9);
    fill_sentinel(values, 9);
    EXPECT_EQ(OLMIX_Position_OM(1, 0, triples, 0), 9);
    EXPECT_EQ(OLMIX_Spindle(1, 0, values, 0), 9);
    EXPECT_EQ(triples[0].tag, kSentinel);
    EXPECT_EQ(values[0].tag, kSentinel);
}

}  // namespace
