// SPDX-License-Identifier: MIT
// Sessions: laid out in the caller's memory, each operation on a session
// sends, copies and returns what its classic export does, and a session's
// buffers are its own. One test alone calls the classic exports, so that
// their buffers, zero at load, go through the same calls as a new session's.
#include <cstring>
#include <string>
#include <vector>

#include "every_operation.h"
#include "support.h"

namespace {

using every_operation::Arguments;
using every_operation::kRows;
using every_operation::Row;

struct alignas(OLMIX_SESSION_ALIGNMENT) SessionMemory {
    uint8_t bytes[16384];
};

class SessionTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        ASSERT_LE(OLMIX_SessionSize(), sizeof(memory[0].bytes));
    }
    OlmixSession* open(size_t i, LinkHandle link) {
        return OLMIX_SessionInit(memory[i].bytes, OLMIX_SessionSize(), link);
    }
    SessionMemory memory[2];
};

TEST_F(SessionTest, InitRefusesMissingMisalignedOrShortMemory) {
    const uint32_t size = OLMIX_SessionSize();
    EXPECT_EQ(OLMIX_SessionInit(nullptr, size, 1), nullptr);
    for (size_t offset = 1; offset < OLMIX_SESSION_ALIGNMENT; ++offset) {
        EXPECT_EQ(OLMIX_SessionInit(memory[0].bytes + offset, size, 1), nullptr) << offset;
    }
    EXPECT_EQ(OLMIX_SessionInit(memory[0].bytes, size - 1, 1), nullptr);
    EXPECT_EQ(OLMIX_SessionInit(memory[0].bytes, 0, 1), nullptr);
    EXPECT_EQ(static_cast<void*>(OLMIX_SessionInit(memory[0].bytes, size, 1)), memory[0].bytes);
    // Nothing was sent by any of these.
    EXPECT_EQ(link_double_send_count(), 0u);
}

// One call of every operation in every form that matters: both halves of a
// split exchange and a whole one, a refused list and text, a reply of the
// wrong code and a failed receive. The session's call must send the same
// bytes on its own link, and give the same status and records.
// A null text stands for one over every limit.
struct Case {
    const char* what;
    uint32_t mode;
    uint32_t count;
    const char* text;
    uint8_t replyCode;  // 0: the operation's own
    uint16_t receiveFailure;
};

const Case kCases[] = {
    {"send and receive", 0, 2, "G1", 0, 0},  {"send only", 1, 2, "G1", 0, 0},
    {"receive only", 2, 2, "G1", 0, 0},      {"other reply code", 0, 1, "X", 0x55, 0},
    {"receive fails", 0, 1, "X", 0, 0x0107}, {"list or text over the limit", 0, 127, nullptr, 0, 0},
};

TEST_F(SessionTest, EveryOperationSendsCopiesAndReturnsWhatItsClassicExportDoes) {
    const std::string longText(130, 'T');
    ObjectRef list[130];
    for (uint16_t k = 0; k < 130; ++k) list[k] = {static_cast<uint16_t>(k + 1), static_cast<uint16_t>(3 * k), 1};
    // Opened once: the session's buffers go through the same calls as the
    // classic export's.
    OlmixSession* session = open(0, 0x51);
    ASSERT_NE(session, nullptr);
    for (const Row& row : kRows) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(row.name) + ", " + c.what);
            Arguments a;
            a.objectCode = 17;
            a.index = 0x0203;
            a.count = c.count;
            a.value1 = 0x01020304;
            a.value2 = 0x0506;
            a.value3 = 0x0708090A;
            a.mode = c.mode;
            a.list = list;
            a.text = c.text ? c.text : longText.c_str();
            // A reply that fills the operation's capacity, every data byte marked.
            const uint8_t code = c.replyCode ? c.replyCode : (row.write ? 0x69 : 0x68);
            const Bytes reply = reply_image(code, 0x12, 0x34, counting_data(row.capacity - 9u, 1));
            const bool receives = c.mode != 1 || !row.hasMode;

            struct Outcome {
                uint16_t status;
                Bytes records;
                std::vector<Bytes> requests;
                std::vector<uint32_t> links;
                size_t receives;
            };
            auto run = [&](auto&& call) {
                link_double_reset();
                if (receives) {
                    if (c.receiveFailure)
                        script_receive_failure(c.receiveFailure);
                    else
                        script_reply(reply);
                }
                alignas(16) uint8_t records[every_operation::kLargestRecords];
                std::memset(records, 0xA5, sizeof records);
                Outcome o{
                    call(records), Bytes(records, records + row.recordBytes(a)), {}, {}, link_double_receive_count()};
                for (size_t i = 0; i < link_double_send_count(); ++i) {
                    uint32_t link = 0;
                    Bytes request(1024);
                    request.resize(link_double_request(i, request.data(), request.size(), &link));
                    o.requests.push_back(request);
                    o.links.push_back(link);
                }
                return o;
            };
            const Outcome classic = run([&](void* r) { return row.call(0x51, a, r); });
            const Outcome viaSession = run([&](void* r) { return row.sessionCall(session, a, r); });

            EXPECT_EQ(viaSession.status, classic.status);
            EXPECT_EQ(viaSession.records, classic.records);
            EXPECT_EQ(viaSession.requests, classic.requests);
            EXPECT_EQ(viaSession.links, classic.links);
            EXPECT_EQ(viaSession.receives, classic.receives);
        }
    }
}

// Each operation with lasting buffers hands the link a request that lies in
// the memory of the session it was called on.
TEST_F(SessionTest, EachSessionSendsFromBuffersOfItsOwn) {
    OlmixSession* first = open(0, 7);
    OlmixSession* second = open(1, 8);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const ObjectRef list[1] = {{1, 2, 1}};
    for (const Row& row : kRows) {
        if (row.buffers == every_operation::Buffers::Call) continue;
        SCOPED_TRACE(row.name);
        link_double_reset();
        Arguments a;
        a.count = 1;
        a.list = list;
        a.text = "G1";
        a.mode = 1;
        alignas(16) uint8_t records[every_operation::kLargestRecords];
        if (!row.hasMode) {
            for (int k = 0; k < 2; ++k) script_reply(reply_image(0x69, 0, 0));
        }
        row.sessionCall(first, a, records);
        row.sessionCall(second, a, records);
        ASSERT_EQ(link_double_send_count(), 2u);
        const auto* inFirst = static_cast<const uint8_t*>(link_double_request_address(0));
        const auto* inSecond = static_cast<const uint8_t*>(link_double_request_address(1));
        EXPECT_TRUE(inFirst >= memory[0].bytes && inFirst < memory[0].bytes + sizeof memory[0].bytes);
        EXPECT_TRUE(inSecond >= memory[1].bytes && inSecond < memory[1].bytes + sizeof memory[1].bytes);
    }
}

// A reply that leaves part of the position table unwritten shows what the
// session's own reply buffer held before: zero in a new session, whatever
// another session received.
TEST_F(SessionTest, BytesThatAReplyLeavesStandAsTheSessionsOwnBufferHoldsThem) {
    OlmixSession* full = open(0, 1);
    OlmixSession* fresh = open(1, 2);
    TaggedTriple records[9] = {};
    script_reply(reply_image(0x68, 0, 0, counting_data(117, 1)));
    ASSERT_EQ(OLMIX_Session_Position_OP(full, 0, records, 0), 0);
    ASSERT_NE(records[8].value3, 0u);

    // Only the first group in the reply: the rest of this session's buffer is zero.
    script_reply(reply_image(0x68, 0, 0, {0x58, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    std::memset(records, 0xA5, sizeof records);
    ASSERT_EQ(OLMIX_Session_Position_OP(fresh, 0, records, 0), 0);
    EXPECT_EQ(records[0].tag, 0x58);
    EXPECT_EQ(records[0].value3, 3u);
    for (size_t k = 1; k < 9; ++k) {
        EXPECT_EQ(records[k].tag, 0) << k;
        EXPECT_EQ(records[k].value1, 0u) << k;
        EXPECT_EQ(records[k].value3, 0u) << k;
    }
    // Initialising the memory again starts the session over.
    ASSERT_EQ(OLMIX_SessionInit(memory[0].bytes, OLMIX_SessionSize(), 1), full);
    script_reply(reply_image(0x68, 0, 0, {0x58, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    ASSERT_EQ(OLMIX_Session_Position_OP(full, 0, records, 0), 0);
    EXPECT_EQ(records[8].value3, 0u);
}

// A split exchange on two sessions of one operation at once: each mode-2
// call copies into the caller's records from its own session's reply.
TEST_F(SessionTest, SplitExchangesOfOneOperationOnTwoSessionsDoNotMeet) {
    OlmixSession* first = open(0, 1);
    OlmixSession* second = open(1, 2);
    const ObjectRef one[1] = {{5, 6, 1}};
    const ObjectRef other[2] = {{7, 8, 1}, {9, 10, 1}};
    uint32_t values[OLMIX_MAX_LIST_VALUES] = {};
    ASSERT_EQ(OLMIX_Session_ReadExxxxx(first, 0, 1, one, values, 1), 0);
    ASSERT_EQ(OLMIX_Session_ReadExxxxx(second, 0, 2, other, values, 1), 0);
    ASSERT_EQ(link_double_send_count(), 2u);
    EXPECT_EQ(sent_request(0).size(), 26u);
    EXPECT_EQ(sent_request(1).size(), 32u);
    // Both requests still lie whole in their sessions, as the link took them.
    const auto* firstRequest = static_cast<const uint8_t*>(link_double_request_address(0));
    const auto* secondRequest = static_cast<const uint8_t*>(link_double_request_address(1));
    EXPECT_EQ(Bytes(firstRequest, firstRequest + 26), sent_request(0));
    EXPECT_EQ(Bytes(secondRequest, secondRequest + 32), sent_request(1));

    script_reply(reply_image(0x68, 0, 0, {0x11, 0, 0, 0}));
    script_reply(reply_image(0x68, 0, 0, {0x22, 0, 0, 0, 0x33, 0, 0, 0}));
    uint32_t firstValues[OLMIX_MAX_LIST_VALUES] = {};
    uint32_t secondValues[OLMIX_MAX_LIST_VALUES] = {};
    EXPECT_EQ(OLMIX_Session_ReadExxxxx(first, 0, 1, one, firstValues, 2), 0);
    EXPECT_EQ(OLMIX_Session_ReadExxxxx(second, 0, 2, other, secondValues, 2), 0);
    EXPECT_EQ(firstValues[0], 0x11u);
    EXPECT_EQ(firstValues[1], 0u);
    EXPECT_EQ(secondValues[0], 0x22u);
    EXPECT_EQ(secondValues[1], 0x33u);
    EXPECT_EQ(link_double_receive(0).link, 1u);
    EXPECT_EQ(link_double_receive(1).link, 2u);
}

}  // namespace
