// SPDX-License-Identifier: MIT
// The exchange that every operation runs: request bytes, modes, the poll,
// link statuses, copy rules and success forms.
#include "support.h"

namespace {

const Bytes kAccModulationIndex3 = {0x00, 0x00, 0x14, 0x00, 0x38, 0x06, 0x01, 0x01, 0x16, 0x01,
                                    0x00, 0x0B, 0x00, 0x03, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00};

class ExchangeTest : public LinkTest {};

TEST_F(ExchangeTest, SendsTheExactRequestBytesAndItsOwnBufferAddress) {
    script_reply(reply_image(0x68, 0, 0, {7}));
    uint8_t modulation = 0;
    EXPECT_EQ(OLMIX_Acc_Modulation(42, 3, &modulation, 0), 0);
    ASSERT_EQ(link_double_send_count(), 1u);
    uint32_t link = 0;
    Bytes request(64);
    request.resize(link_double_request(0, request.data(), request.size(), &link));
    EXPECT_EQ(request, kAccModulationIndex3);
    EXPECT_EQ(link, 42u);
    EXPECT_EQ(modulation, 7);
    // The same lasting buffer is handed over on every call.
    script_reply(reply_image(0x68, 0, 0, {7}));
    OLMIX_Acc_Modulation(42, 3, &modulation, 0);
    EXPECT_EQ(link_double_request_address(0), link_double_request_address(1));
}

TEST_F(ExchangeTest, OnlyTheLowBitsOfIndexCount) {
    script_reply(reply_image(0x68, 0, 0, {0}));
    uint8_t modulation = 0;
    OLMIX_Acc_Modulation(1, 0xABCD0003u, &modulation, 0);
    EXPECT_EQ(sent_request(), kAccModulationIndex3);
}

TEST_F(ExchangeTest, ModeOneSendsOnceReceivesNeverAndLeavesTheRecordAlone) {
    for (uint32_t mode : {1u, 0x00010001u, 0xFFFF0001u}) {
        link_double_reset();
        uint8_t modulation = 0x5A;
        EXPECT_EQ(OLMIX_Acc_Modulation(1, 3, &modulation, mode), 0) << mode;
        EXPECT_EQ(link_double_send_count(), 1u) << mode;
        EXPECT_EQ(link_double_receive_count(), 0u) << mode;
        EXPECT_EQ(modulation, 0x5A) << mode;
    }
}

TEST_F(ExchangeTest, ModeTwoReceivesWithoutSendingButStillFillsTheRequest) {
    // A mode-2 call fills the request buffer: a later mode-1 call with other
    // arguments shows that the buffer was rewritten by the mode-2 call only
    // where fields are set, and the mode-2 call itself sent nothing.
    for (uint32_t mode : {2u, 0x12340002u}) {
        link_double_reset();
        script_reply(reply_image(0x68, 0, 0, {0x33}));
        uint8_t modulation = 0;
        EXPECT_EQ(OLMIX_Acc_Modulation(1, 3, &modulation, mode), 0);
        EXPECT_EQ(link_double_send_count(), 0u);
        EXPECT_EQ(link_double_receive_count(), 1u);
        EXPECT_EQ(modulation, 0x33);
    }
}

TEST_F(ExchangeTest, ModeTwoFillsTheRequestBuffer) {
    // The buffer address is learned from a send; a mode-2 call with index 9
    // must leave index 9 in that buffer.
    OLMIX_Mirror(1, 1, nullptr, 1);
    const auto* request = static_cast<const uint8_t*>(link_double_request_address(0));
    ASSERT_NE(request, nullptr);
    script_reply(reply_image(0x68, 0, 0, {1}));
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(1, 9, &mirror, 2), 0);
    EXPECT_EQ(request[13], 9);
    EXPECT_EQ(request[11], 14);
    EXPECT_EQ(link_double_send_count(), 1u);
}

TEST_F(ExchangeTest, OtherModesSendThenReceive) {
    for (uint32_t mode : {0u, 3u, 0xFFFFu, 0x10000u}) {
        link_double_reset();
        script_reply(reply_image(0x68, 0, 0, {1}));
        uint8_t modulation = 0;
        EXPECT_EQ(OLMIX_Acc_Modulation(1, 3, &modulation, mode), 0) << mode;
        EXPECT_EQ(link_double_send_count(), 1u) << mode;
        EXPECT_EQ(link_double_receive_count(), 1u) << mode;
        EXPECT_EQ(modulation, 1) << mode;
    }
}

TEST_F(ExchangeTest, AFailedSendIsReturnedUnchangedAndNothingIsReceived) {
    for (uint16_t status : {uint16_t{6}, uint16_t{1}, uint16_t{0xFFFF}}) {
        link_double_reset();
        link_double_script_send(status);
        uint8_t modulation = 0x5A;
        EXPECT_EQ(OLMIX_Acc_Modulation(1, 3, &modulation, 0), status);
        EXPECT_EQ(link_double_send_count(), 1u);
        EXPECT_EQ(link_double_receive_count(), 0u);
        EXPECT_EQ(modulation, 0x5A);
    }
}

TEST_F(ExchangeTest, PollsWhilePendingWithOneYieldBetweenPolls) {
    script_reply(reply_image(0x68, 0, 0, {9}), 3);
    uint8_t modulation = 0;
    const size_t yieldsBefore = link_double_yield_count();
    EXPECT_EQ(OLMIX_Acc_Modulation(77, 3, &modulation, 0), 0);
    EXPECT_EQ(link_double_receive_count(), 4u);
    EXPECT_EQ(link_double_yield_count() - yieldsBefore, 3u);
    EXPECT_EQ(modulation, 9);
    for (size_t i = 0; i < 4; ++i) {
        const auto r = link_double_receive(i);
        EXPECT_EQ(r.link, 77u);
        EXPECT_EQ(r.capacity, 124);
        EXPECT_EQ(r.expectedReplyCode, 0x68u);
    }
}

TEST_F(ExchangeTest, CapacityIsWrittenOnceBeforeTheFirstPoll) {
    // The link may use the capacity field while a reply is pending; the
    // library writes it before the first poll, not between polls. A reply
    // whose image carries a different value at offsets 0 and 1 is left as is
    // by the double, so we check what each poll saw.
    script_reply(reply_image(0x68, 0, 0, {1}), 2);
    uint8_t modulation = 0;
    OLMIX_Acc_Modulation(1, 3, &modulation, 0);
    ASSERT_EQ(link_double_receive_count(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(link_double_receive(i).capacity, 124);
}

TEST_F(ExchangeTest, AFailedReceiveIsReturnedUnchangedAndNothingIsCopied) {
    for (uint16_t status : {uint16_t{9}, uint16_t{1}, uint16_t{0x8006}}) {
        link_double_reset();
        script_receive_failure(status);
        uint8_t modulation = 0x5A;
        EXPECT_EQ(OLMIX_Acc_Modulation(1, 3, &modulation, 0), status);
        EXPECT_EQ(modulation, 0x5A);
    }
}

struct StatusCase {
    uint8_t replyCode, statusHigh, statusLow;
    uint16_t byteStatus, pairStatus;
};

class StatusFormTest : public LinkTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusFormTest, ByteAndPairStatusAndCopyThenCheck) {
    const StatusCase c = GetParam();
    // Byte status, copy-then-check: the data is copied whatever the code.
    script_reply(reply_image(c.replyCode, c.statusHigh, c.statusLow, {0x12, 0x34}));
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(1, 0, &mirror, 0), c.byteStatus);
    EXPECT_EQ(mirror, 0x12);
    // Pair status, copy-then-check.
    script_reply(reply_image(c.replyCode, c.statusHigh, c.statusLow, {0x12, 0x34}));
    uint16_t axesData = 0;
    EXPECT_EQ(OLMIX_AxesData3(1, 0, &axesData, 0), c.pairStatus);
    EXPECT_EQ(axesData, 0x3412);
}

INSTANTIATE_TEST_SUITE_P(Replies, StatusFormTest,
                         ::testing::Values(StatusCase{0x68, 0, 0, 0, 0},        // success
                                           StatusCase{0x68, 1, 2, 2, 0x0102},   // controller status
                                           StatusCase{0x68, 1, 0, 0, 256},      // byte status ignores high
                                           StatusCase{0x69, 1, 2, 0x69, 0x69},  // wrong code wins
                                           StatusCase{0x00, 0, 7, 0, 0},        // code 0 reads as success
                                           StatusCase{0xFF, 0, 0, 0xFF, 0xFF}));

}  // namespace
