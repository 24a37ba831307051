// SPDX-License-Identifier: MIT
// The caller's receive arguments on the TCP link: sent to a peer that greets
// the connection, never to one of the version before, and a peer's failure
// status handed back as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Bytes kGreeting = frame_bytes(2, 0, Bytes{1, 0});

// Sends `request` and polls with a reply buffer of `capacity` and the given
// expected code until something other than "not yet" comes.
uint16_t call(LinkHandle link, const Bytes& request, uint16_t capacity, uint32_t expected) {
    if (const uint16_t sent = LinkSend(link, request.data()); sent != 0) return sent;
    Bytes reply(capacity, 0);
    reply[0] = static_cast<uint8_t>(capacity);
    reply[1] = static_cast<uint8_t>(capacity >> 8);
    uint16_t status = OLMIX_LINK_PENDING;
    const auto deadline = Clock::now() + 3s;
    while (status == OLMIX_LINK_PENDING && Clock::now() < deadline) status = LinkReceive(link, reply.data(), expected);
    return status;
}

TEST(ReceiveArguments, GoOnlyToAPeerThatGreetsAndAreTheCallersOwn) {
    for (const bool greets : {false, true}) {
        FakePeer peer(
            [](uint32_t s, const Bytes&) { return FakePeer::Action{frame_bytes(2, s, reply_payload(0x68, 1))}; },
            greets ? kGreeting : Bytes{});
        LinkHandle link = 0;
        ASSERT_EQ(OlmixLinkOpen(peer.address().c_str(), &link), 0);
        // A greeting that a busy machine delays past the wait at connect is
        // read before the first send.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(call(link, mirror_request(), 300, 0xA1B2C3D4), 0) << greets;
        EXPECT_EQ(call(link, mirror_request(), 9, 0x69), OLMIX_LINK_REPLY_TOO_LARGE) << greets;
        OlmixLinkClose(link);
        // The peer answers each request as it comes, so it may read the
        // last receive frame after its reply has been taken.
        const size_t sent = greets ? 4 : 2;
        const auto deadline = Clock::now() + 2s;
        while (peer.received().size() < sent && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        const auto frames = peer.received();
        if (!greets) {
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[0].flags, 0);
            EXPECT_EQ(frames[1].flags, 0);
            continue;
        }
        // Request 1, its receive arguments, request 2, its receive arguments.
        ASSERT_EQ(frames.size(), 4u);
        const Bytes expected[] = {{0x2C, 0x01, 0xD4, 0xC3, 0xB2, 0xA1}, {9, 0, 0x69, 0, 0, 0}};
        for (uint32_t k = 0; k < 2; ++k) {
            EXPECT_EQ(frames[2 * k].kind, 1);
            EXPECT_EQ(frames[2 * k].flags, 1);
            EXPECT_EQ(frames[2 * k + 1].kind, 3);
            EXPECT_EQ(frames[2 * k + 1].flags, 0);
            EXPECT_EQ(frames[2 * k + 1].sequence, frames[2 * k].sequence);
            EXPECT_EQ(frames[2 * k + 1].payload, expected[k]);
        }
    }
}

TEST(ReceiveArguments, APeersFailureStatusIsTheReceivesAndTheLinkGoesOn) {
    struct Case {
        const char* name;
        Bytes failurePayload;
        uint16_t status;
    };
    const Case cases[] = {
        {"a status", {0x34, 0x12}, 0x1234},
        {"a status of the link's own", {0x05, 0xFE}, OLMIX_LINK_TIMEOUT},
        {"no status", {0x34, 0x12, 0}, OLMIX_LINK_MALFORMED_FRAME},
    };
    for (const Case& c : cases) {
        FakePeer peer(
            [&](uint32_t s, const Bytes&) {
                return FakePeer::Action{s == 1 ? frame_bytes(4, s, c.failurePayload)
                                               : frame_bytes(2, s, reply_payload(0x68, 1))};
            },
            kGreeting);
        LinkHandle link = 0;
        ASSERT_EQ(OlmixLinkOpen(peer.address().c_str(), &link), 0);
        EXPECT_EQ(call(link, mirror_request(), 124, 0x68), c.status) << c.name;
        // A malformed frame ends the connection, and the fake peer takes one.
        if (c.status != OLMIX_LINK_MALFORMED_FRAME) {
            EXPECT_EQ(call(link, mirror_request(), 124, 0x68), 0) << c.name;
        }
        OlmixLinkClose(link);
    }
}

}  // namespace
