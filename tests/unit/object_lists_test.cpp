// SPDX-License-Identifier: MIT
// The object-list reads and the E-parameter write: list requests, the entry
// limit, the bytes behind the last entry, the value count taken from the
// reply's length, and the shared buffers of ReadOjectList and its forwarders.
#include <array>
#include <functional>
#include <string>

#include "support.h"

namespace {

// Checks three object-list reads and the E-parameter write against a scripted link double. A read
// applies the entry limit, fills the request, sends it, receives, and copies values only if the
// reply carries the read code; how many it copies follows from the reply's length field. The reads
// share their buffers, so one can send what another collects, and bytes of an earlier list can
// show up in a later request. Tests that compare a whole one-entry request therefore first set the
// bytes behind that entry.
class ObjectListsTest : public LinkTest {};

// Length 0x1A is 20 + 6 for one entry. The object code is at offset 11, the index at 13, the count
// at 16, and the entry {258, 7, 2} starts at 18, low byte first.
const Bytes kOneEntryIndex3 = {0x00, 0x00, 0x1A, 0x00, 0x38, 0x06, 0x01, 0x01, 0x16, 0x01, 0x00, 0x0F, 0x00,
                               0x03, 0x00, 0x01, 0x01, 0x00, 0x02, 0x01, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00};

constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// Holds 30 values, two more than a read copies at most, so that a copy past the 28th would show.
std::array<uint32_t, 30> untouched_values() {
    std::array<uint32_t, 30> values;
    values.fill(kUntouched);
    return values;
}

// The shared request buffer of the three list reads, learned from a send.
const uint8_t* list_request_buffer() {
    link_double_reset();
    // Mode 1 with a count of 0 touches neither pointer. The object code of 0 does not matter, as
    // only the address is wanted.
    ReadOjectList(1, 0, 0, 0, nullptr, nullptr, 1);
    const auto* buffer = static_cast<const uint8_t*>(link_double_request_address(0));
    link_double_reset();
    return buffer;
}

// Leaves zero in the two bytes behind a one-entry list, as in a buffer that
// no longer list has reached.
void clear_bytes_behind_one_entry() {
    // A first entry takes offsets 18 to 23, so the second one's zero ref1 lands on 24 and 25, the
    // two bytes that a one-entry request counts behind its entry.
    const ObjectRef two[] = {{9, 9, 9}, {0, 9, 9}};
    ReadOjectList(1, 0, 0, 2, two, nullptr, 1);
    // The reset makes the next read send number 0 again, so this helper has to run before a test
    // scripts its reply.
    link_double_reset();
}

using ListRead = std::function<uint16_t(uint32_t count, const ObjectRef* list, uint32_t* values, uint32_t mode)>;

// Lets one test body run each read: the lambdas fix link 4 and index 3, and objectCode is the code
// expected in the request.
struct ListReadCase {
    const char* name;
    uint16_t objectCode;
    ListRead read;
};

// ReadOjectList takes its object code as an argument, while the two forwarders supply their own,
// 15 and 2.
const ListReadCase kListReads[] = {
    {"ReadOjectList", 15,
     [](uint32_t n, const ObjectRef* l, uint32_t* v, uint32_t m) { return ReadOjectList(4, 15, 3, n, l, v, m); }},
    {"ReadExxxxx", 15,
     [](uint32_t n, const ObjectRef* l, uint32_t* v, uint32_t m) { return OLMIX_ReadExxxxx(4, 3, n, l, v, m); }},
    {"ReadLxxx", 2,
     [](uint32_t n, const ObjectRef* l, uint32_t* v, uint32_t m) { return OLMIX_ReadLxxx(4, 3, n, l, v, m); }},
};

TEST_F(ObjectListsTest, EachReadSendsTheListRequestFromOneSharedBuffer) {
    const ObjectRef entry{258, 7, 2};
    const void* firstBuffer = nullptr;
    for (const auto& c : kListReads) {
        clear_bytes_behind_one_entry();
        script_reply(reply_image(0x68, 1, 2, {0x11, 0x22, 0x33, 0x44}));
        auto values = untouched_values();
        // The pair status 1,2 comes back as 0x0102, and the value is copied all the same, because
        // the reply code is the read code.
        EXPECT_EQ(c.read(1, &entry, values.data(), 0), 0x0102) << c.name;
        Bytes expected = kOneEntryIndex3;
        // The three requests differ in this byte alone.
        expected[11] = static_cast<uint8_t>(c.objectCode);
        EXPECT_EQ(sent_request(), expected) << c.name;
        EXPECT_EQ(values[0], 0x44332211u) << c.name;
        EXPECT_EQ(values[1], kUntouched) << c.name;
        const auto r = link_double_receive(0);
        EXPECT_EQ(r.capacity, 124) << c.name;
        EXPECT_EQ(r.expectedReplyCode, 0x68u) << c.name;
        // The first read sets the reference address and the later ones are compared with it.
        if (!firstBuffer) firstBuffer = link_double_request_address(0);
        EXPECT_EQ(link_double_request_address(0), firstBuffer) << c.name;
    }
}

TEST_F(ObjectListsTest, OnlyTheLowBitsOfTheArgumentsCount) {
    clear_bytes_behind_one_entry();
    const ObjectRef entry{258, 7, 2};
    // Each numeric argument after the link is cut to 16 bits: object 15, index 3, count 1 and mode
    // 1. Mode 1 is also why the null value pointer is allowed.
    EXPECT_EQ(ReadOjectList(4, 0xBEEF000Fu, 0x12340003u, 0xFFFF0001u, &entry, nullptr, 0xABCD0001u), 0);
    EXPECT_EQ(sent_request(), kOneEntryIndex3);
    EXPECT_EQ(link_double_receive_count(), 0u);
}

TEST_F(ObjectListsTest, OneHundredTwentySixEntriesFillTheWholeRequest) {
    std::vector<ObjectRef> list(126);
    for (uint16_t k = 0; k < 126; ++k) {
        const auto ref = static_cast<uint16_t>(0x100 + k);
        // The three fields use separate ranges, from 0x100, 0x200 and 0x300, so a swapped field or
        // a shifted entry cannot match by chance.
        list[k] = {ref, static_cast<uint16_t>(ref + 0x100), static_cast<uint16_t>(ref + 0x200)};
    }
    EXPECT_EQ(OLMIX_ReadLxxx(1, 0, 126, list.data(), nullptr, 1), 0);
    const Bytes request = sent_request();
    // 18 header bytes, 126 entries of 6 and two trailing bytes make 776.
    ASSERT_EQ(request.size(), 776u);
    expect_header(request, {776, 0x38, 2, 0, 1, 126});
    for (size_t k = 0; k < 126; ++k) {
        EXPECT_EQ(u16_at(request, 18 + 6 * k), 0x100 + k) << k;
        EXPECT_EQ(u16_at(request, 20 + 6 * k), 0x200 + k) << k;
        EXPECT_EQ(u16_at(request, 22 + 6 * k), 0x300 + k) << k;
    }
    // No call ever sets the last two counted bytes.
    EXPECT_EQ(request[774], 0);
    EXPECT_EQ(request[775], 0);
}

TEST_F(ObjectListsTest, MoreThan126EntriesAreRefusedBeforeAnythingIsTouched) {
    const uint8_t* buffer = list_request_buffer();
    ASSERT_NE(buffer, nullptr);
    const ObjectRef list[2] = {{1, 2, 3}, {4, 5, 6}};
    // 0x8000 would be negative as a signed 16-bit count and slip under the limit, so the
    // comparison has to be unsigned. 0x0001FFFF is cut to 0xFFFF.
    for (const uint32_t count : {127u, 0xFFFFu, 0x8000u, 0x0001FFFFu}) {
        for (const uint32_t mode : {0u, 1u, 2u}) {
            for (const auto& c : kListReads) {
                link_double_reset();
                // Taken anew for each call, so a change is pinned to the read, count and mode that
                // made it.
                const Bytes before(buffer, buffer + 776);
                auto values = untouched_values();
                // `list` holds only two entries: a read of it past them would
                // be a fault of its own.
                EXPECT_EQ(c.read(count, list, values.data(), mode), 0xFFFD) << c.name << ' ' << count << ' ' << mode;
                EXPECT_EQ(Bytes(buffer, buffer + 776), before) << c.name << ' ' << count << ' ' << mode;
                EXPECT_EQ(link_double_send_count(), 0u);
                EXPECT_EQ(link_double_receive_count(), 0u);
                EXPECT_EQ(values, untouched_values());
            }
        }
    }
}

TEST_F(ObjectListsTest, AnEmptyListSendsTheHeaderAloneAndDoesNotReadTheList) {
    script_reply(reply_image(0x68, 0, 0));
    auto values = untouched_values();
    EXPECT_EQ(OLMIX_ReadExxxxx(1, 9, 0, nullptr, values.data(), 0), 0);
    const Bytes request = sent_request();
    ASSERT_EQ(request.size(), 20u);
    expect_header(request, {20, 0x38, 15, 9, 1, 0});
    // A reply without data has length 5, which yields no values.
    EXPECT_EQ(values, untouched_values());
}

TEST_F(ObjectListsTest, TheTwoBytesBehindTheLastEntryKeepAnEarlierLongerList) {
    // Five entries through one read, then three through another: the shorter
    // list's two trailing bytes are ref1 of the longer list's fourth entry.
    const ObjectRef five[] = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {0xBEEF, 4, 4}, {0xCAFE, 5, 5}};
    const ObjectRef three[] = {{7, 7, 7}, {8, 8, 8}, {9, 9, 9}};
    // The fourth entry's ref1 goes to 18 + 6 * 3 = 36, the first offset behind a list of three.
    EXPECT_EQ(OLMIX_ReadLxxx(1, 0, 5, five, nullptr, 1), 0);
    EXPECT_EQ(OLMIX_ReadExxxxx(1, 0, 3, three, nullptr, 1), 0);
    const Bytes request = sent_request(1);
    ASSERT_EQ(request.size(), 38u);
    EXPECT_EQ(u16_at(request, 2), 38);
    EXPECT_EQ(u16_at(request, 30), 9);  // ref1 of the third entry
    EXPECT_EQ(u16_at(request, 36), 0xBEEF);
    // A write in between uses a buffer of its own and changes nothing here.
    EXPECT_EQ(OLMIX_WriteE5E6(1, 0, 0x1111, 0x2222, 0x33333333u, 1), 0);
    EXPECT_EQ(ReadOjectList(1, 2, 0, 3, three, nullptr, 1), 0);
    // The write in between was send number 2, so this read is number 3.
    EXPECT_EQ(u16_at(sent_request(3), 36), 0xBEEF);
}

// length goes into the reply's length field as it stands, and values is the number of values that
// must be copied for it.
struct ValueCountCase {
    uint16_t length;
    size_t values;
};

// GoogleTest finds this overload through the parameter's namespace and uses it in failure messages
// in place of a raw byte dump.
void PrintTo(const ValueCountCase& c, std::ostream* os) {
    *os << "length " << c.length << ", " << c.values << " values";
}

class ValueCountTest : public LinkTest, public ::testing::WithParamInterface<ValueCountCase> {};

// The count is (length - 5) / 4 rounded down and capped at 28: length 12 gives 7 / 4 = 1, length
// 13 gives 2, and 123 would give 29 but stops at 28. Lengths below 5 give 0.
TEST_P(ValueCountTest, TheReplyLengthGivesTheNumberOfValuesAtMost28) {
    const ValueCountCase c = GetParam();
    // Data bytes reach as far as the length says, but never past offset 123.
    const size_t dataBytes = std::min<size_t>(c.length >= 5 ? c.length - 5 : 0, 115);
    const Bytes data = counting_data(dataBytes, 1);
    Bytes image = reply_image(0x68, 0, 0, data);
    // Overwrites the length that belongs to the data, because lengths such as 0 or 0xFFFF do not
    // match the bytes an image can carry.
    image[2] = static_cast<uint8_t>(c.length);
    image[3] = static_cast<uint8_t>(c.length >> 8);
    script_reply(image);
    auto values = untouched_values();
    EXPECT_EQ(ReadOjectList(1, 15, 0, 0, nullptr, values.data(), 0), 0);
    for (size_t k = 0; k < c.values; ++k) EXPECT_EQ(values[k], u32_at(data, 4 * k)) << k;
    for (size_t k = c.values; k < values.size(); ++k) EXPECT_EQ(values[k], kUntouched) << k;
}

// Lengths 8 and 9, and 12 and 13, sit on either side of a step in the count. Each length may
// appear only once, since it forms the test's name and those must be unique.
INSTANTIATE_TEST_SUITE_P(Lengths, ValueCountTest,
                         ::testing::Values(ValueCountCase{0, 0}, ValueCountCase{8, 0}, ValueCountCase{9, 1},
                                           ValueCountCase{12, 1}, ValueCountCase{13, 2}, ValueCountCase{16, 2},
                                           ValueCountCase{120, 28}, ValueCountCase{123, 28}, ValueCountCase{124, 28},
                                           ValueCountCase{200, 28}, ValueCountCase{0xFFFF, 28}),
                         [](const auto& info) { return "Length" + std::to_string(info.param.length); });

// The code is checked before the copy here. A reply code of 0 therefore returns 0 and still leaves
// the values untouched, so a result of 0 alone does not prove that values arrived.
TEST_F(ObjectListsTest, ValuesAreCopiedOnlyFromAReplyWithTheReadCode) {
    struct Case {
        const char* name;
        std::function<void()> script;
        uint32_t mode;
        uint16_t result;
        bool copied;
    };
    const Case cases[] = {
        {"controller status",
         [] {
             script_reply(reply_image(0x68, 1, 2, {1, 0, 0, 0}));
         },
         0, 0x0102, true},
        {"write code",
         [] {
             script_reply(reply_image(0x69, 0, 0, {1, 0, 0, 0}));
         },
         0, 0x0069, false},
        {"code 0",
         [] {
             script_reply(reply_image(0x00, 0, 0, {1, 0, 0, 0}));
         },
         0, 0, false},
        {"receive fails", [] { script_receive_failure(9); }, 0, 9, false},
        {"send fails", [] { link_double_script_send(6); }, 0, 6, false},
        {"send only", [] {}, 1, 0, false},
    };
    for (const auto& c : cases) {
        link_double_reset();
        c.script();
        auto values = untouched_values();
        EXPECT_EQ(OLMIX_ReadExxxxx(1, 0, 0, nullptr, values.data(), c.mode), c.result) << c.name;
        EXPECT_EQ(values[0], c.copied ? 1u : kUntouched) << c.name;
        EXPECT_EQ(values[1], kUntouched) << c.name;
    }
}

TEST_F(ObjectListsTest, ASplitExchangeMayBeStartedByOneReadAndCollectedByAnother) {
    const uint8_t* buffer = list_request_buffer();
    clear_bytes_behind_one_entry();
    const ObjectRef entry{258, 7, 2};
    // Mode 1 only sends; the reply is left for whichever read next receives.
    EXPECT_EQ(OLMIX_ReadExxxxx(1, 3, 1, &entry, nullptr, 1), 0);
    EXPECT_EQ(sent_request(), kOneEntryIndex3);
    script_reply(reply_image(0x68, 0, 0, {0x78, 0x56, 0x34, 0x12}));
    auto values = untouched_values();
    const ObjectRef other{0x0A0B, 0x0C0D, 1};
    // Mode 2 only receives, so the request for object 2 and index 6 is written to the buffer but
    // never sent.
    EXPECT_EQ(OLMIX_ReadLxxx(1, 6, 1, &other, values.data(), 2), 0);
    EXPECT_EQ(values[0], 0x12345678u);
    EXPECT_EQ(values[1], kUntouched);
    // The two calls together make up one exchange: one send and one receive.
    EXPECT_EQ(link_double_send_count(), 1u);
    EXPECT_EQ(link_double_receive_count(), 1u);
    // The collecting call refilled the request from its own arguments.
    EXPECT_EQ(buffer[11], 2);
    EXPECT_EQ(buffer[13], 6);
    EXPECT_EQ(buffer[18], 0x0B);
    EXPECT_EQ(buffer[19], 0x0A);
}

TEST_F(ObjectListsTest, WriteE5E6SendsItsTwentyEightBytes) {
    // The write carries a single entry, 0x0102, 0x0304 and 1 from offset 18, then the 32-bit
    // value, low byte first. Unlike the list requests, its 28 bytes end with the value.
    const Bytes expected = {0x00, 0x00, 0x1C, 0x00, 0x39, 0x06, 0x01, 0x01, 0x16, 0x01, 0x00, 0x0F, 0x00, 0x05,
                            0x00, 0x01, 0x01, 0x00, 0x02, 0x01, 0x04, 0x03, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11};
    script_reply(reply_image(0x69, 0, 0));
    // The index and both refs lose their upper halves, so 0x10102 is sent as 0x0102, while the
    // last value keeps all 32 bits.
    EXPECT_EQ(OLMIX_WriteE5E6(8, 0xFFFF0005u, 0x10102u, 0xFFFF0304u, 0x11223344u, 0), 0);
    EXPECT_EQ(sent_request(), expected);
    const auto r = link_double_receive(0);
    EXPECT_EQ(r.capacity, 124);
    EXPECT_EQ(r.expectedReplyCode, 0x69u);
    // The write has its own buffer, apart from the list reads'.
    EXPECT_NE(link_double_request_address(0), list_request_buffer());
}

TEST_F(ObjectListsTest, WriteE5E6ReturnsThePairStatusOrTheWrongCode) {
    struct Case {
        uint8_t replyCode, statusHigh, statusLow;
        uint16_t result;
    };
    // With the write code the status bytes form the result, so 1,2 gives 0x0102. With 0x68 the
    // code itself is returned and the status 5 is dropped.
    for (const Case c : {Case{0x69, 0, 5, 5}, Case{0x69, 1, 2, 0x0102}, Case{0x68, 0, 5, 0x0068}}) {
        link_double_reset();
        script_reply(reply_image(c.replyCode, c.statusHigh, c.statusLow));
        EXPECT_EQ(OLMIX_WriteE5E6(1, 0, 0, 0, 0, 0), c.result) << int{c.replyCode} << ' ' << int{c.statusLow};
    }
}

}  // namespace
