// SPDX-License-Identifier: MIT
// The link library's own behaviour: addresses and handles, the statuses of
// its failures, the capacity it never writes past, time-outs, late replies
// and the frame trace. No failure may leave a call waiting without end.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const uint16_t kFailureStatuses[] = {OLMIX_LINK_UNKNOWN_HANDLE,
                                     OLMIX_LINK_CLOSED,
                                     OLMIX_LINK_REPLY_TOO_LARGE,
                                     OLMIX_LINK_MALFORMED_FRAME,
                                     OLMIX_LINK_TIMEOUT,
                                     OLMIX_LINK_BAD_ADDRESS,
                                     OLMIX_LINK_CONNECT_FAILED,
                                     OLMIX_LINK_NOTHING_PENDING,
                                     OLMIX_LINK_TOO_MANY_PENDING,
                                     OLMIX_LINK_NO_RESOURCES,
                                     OLMIX_LINK_BAD_TIMEOUT,
                                     OLMIX_LINK_UNKNOWN_HOST,
                                     OLMIX_LINK_BUSY,
                                     OLMIX_LINK_WRITE_REFUSED,
                                     OLMIX_LINK_TLS_HANDSHAKE,
                                     OLMIX_LINK_TLS_CERTIFICATE,
                                     OLMIX_LINK_TLS_NOT_TLS,
                                     OLMIX_LINK_TLS_SETTINGS,
                                     OLMIX_LINK_TLS_UNAVAILABLE};

std::string name_of(uint16_t status) {
    const char* n = OlmixLinkStatusName(status);
    return n ? n : "(no name) " + std::to_string(status);
}

class LinkFailures : public ::testing::Test {
protected:
    void SetUp() override { OlmixLinkSetTimeout(2000); }
    void TearDown() override { OlmixLinkSetTimeout(3000); }
};

TEST_F(LinkFailures, EveryStatusHasItsOwnValueAndName) {
    std::set<uint16_t> values;
    std::set<std::string> names = {name_of(0), name_of(6)};
    for (uint16_t s : kFailureStatuses) {
        EXPECT_GE(s, 0xFE01) << s;
        EXPECT_LE(s, 0xFEFF) << s;
        values.insert(s);
        names.insert(name_of(s));
    }
    EXPECT_EQ(values.size(), std::size(kFailureStatuses));
    EXPECT_EQ(names.size(), std::size(kFailureStatuses) + 2);
    for (uint16_t none : {1, 5, 7, 0x68, 0xFE00, 0xFEFF, 0xFFFD}) {
        EXPECT_EQ(OlmixLinkStatusName(none), nullptr) << none;
    }
}

// Both libraries compile one table of names: libolmix names each status of
// the link library as the link library does, and a failure of the link's
// own (high byte 0xFE, which no controller status has) by that name alone.
TEST_F(LinkFailures, TheLibraryNamesEachLinkStatusAsTheLinkLibraryDoes) {
    char text[OLMIX_STATUS_NAME_SIZE];
    for (uint32_t s = 1; s <= 0xFFFF; ++s) {
        const char* link = OlmixLinkStatusName(static_cast<uint16_t>(s));
        OLMIX_StatusName(s, text, sizeof text);
        const std::string expected = link ? std::string("link library: ") + link : std::string();
        if (link && s >= OLMIX_LINK_UNKNOWN_HANDLE) {
            EXPECT_EQ(text, expected) << s;
        } else if (link) {
            EXPECT_EQ(std::string(text).substr(0, expected.size()), expected) << s;
        } else {
            EXPECT_EQ(std::string(text).find("link library"), std::string::npos) << s << ": " << text;
        }
    }
}

TEST_F(LinkFailures, RefusesAddressesItCannotUse) {
    LinkHandle link = 0;
    for (const char* bad : {"", "SIM", "sim:", "sim:x", "sim:-1", "sim:1000", "sim:65536", "sim:123456", "sim,",
                            "sim,wait", "sim:1,hold,hold", "tcp:", "tcp:127.0.0.1", "tcp::80",
                            "tcp:127.0.0.1:", "tcp:127.0.0.1:0", "tcp:127.0.0.1:65536", "tcp:127.0.0.1:8x",
                            "tcp:[::1]80", "udp:127.0.0.1:80", "tcp:a:b:80", "tcp:127.0.0.1:80,hold",
                            // hosts that no name has, which a log line would quote broken
                            "tcp:127.0.0\x13.1:80", "tcp:local host:80", "tcp:[::1\n]:80", "tcp:\x7f:80",
                            "tcp:[[::1]:80", "tcp:h]:80", "tcp:h\xba:5", "tcp:caf\xc3\xa9:80", "tls:", "tls:127.0.0.1",
                            "tls:127.0.0.1:0", "TLS:127.0.0.1:80", "tls:[::1]80", "tls:local host:80"}) {
        EXPECT_EQ(OlmixLinkOpen(bad, &link), OLMIX_LINK_BAD_ADDRESS) << bad;
    }
    for (const char* good : {"sim", "sim:0", "sim:7", "sim:999", "sim,hold", "sim:3,hold"}) {
        ASSERT_EQ(OlmixLinkOpen(good, &link), 0) << good;
        uint8_t mirror = 0;
        EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0) << good;
        OlmixLinkClose(link);
    }
    EXPECT_EQ(OlmixLinkOpen(nullptr, &link), OLMIX_LINK_BAD_ADDRESS);
    EXPECT_EQ(OlmixLinkOpen("sim", nullptr), OLMIX_LINK_BAD_ADDRESS);
    const std::string nobody = "tcp:127.0.0.1:" + std::to_string(unused_port());
    EXPECT_EQ(OlmixLinkOpen(nobody.c_str(), &link), OLMIX_LINK_CONNECT_FAILED);
    // A name that does not resolve is told apart from a refused connect. A
    // label longer than 63 bytes fits in no query, so the resolver refuses
    // it without asking any name server.
    const std::string unresolved = "tcp:" + std::string(64, 'a') + ".example:47800";
    EXPECT_EQ(OlmixLinkOpen(unresolved.c_str(), &link), OLMIX_LINK_UNKNOWN_HOST);
}

// sim:N is the controller of that number: its own name.
TEST(SimAddresses, NameTheControllerNumber) {
    const struct {
        const char* address;
        const char* name;
    } cases[] = {{"sim", "OLMIXSIM"}, {"sim:0", "OLMIXSIM"}, {"sim:7", "OLMIX007"}, {"sim:999,hold", "OLMIX999"}};
    for (const auto& c : cases) {
        LinkHandle link = 0;
        ASSERT_EQ(OlmixLinkOpen(c.address, &link), 0) << c.address;
        uint8_t name[9] = {};
        EXPECT_EQ(OLMIX_CN_Name(link, name, 0), 0) << c.address;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), c.name) << c.address;
        OlmixLinkClose(link);
    }
}

TEST_F(LinkFailures, UnknownAndClosedHandlesAreRefused) {
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen("sim", &link), 0);
    ASSERT_EQ(OlmixLinkClose(link), 0);
    uint8_t mirror = 0;
    for (LinkHandle h : {link, LinkHandle{0}, LinkHandle{0xFFFFFFF0}}) {
        EXPECT_EQ(OLMIX_Mirror(h, 0, &mirror, 0), OLMIX_LINK_UNKNOWN_HANDLE) << h;
        uint8_t reply[16] = {16, 0};
        EXPECT_EQ(LinkReceive(h, reply, 0x68), OLMIX_LINK_UNKNOWN_HANDLE) << h;
        EXPECT_EQ(OlmixLinkClose(h), OLMIX_LINK_UNKNOWN_HANDLE) << h;
    }
    // Handles are not handed out again.
    LinkHandle next = 0;
    ASSERT_EQ(OlmixLinkOpen("sim", &next), 0);
    EXPECT_NE(next, link);
    OlmixLinkClose(next);
}

class PerTransport : public ::testing::TestWithParam<Transport> {};

TEST_P(PerTransport, AReceiveWithNothingSentFailsAtOnce) {
    TestLink link(GetParam());
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 2), OLMIX_LINK_NOTHING_PENDING);
    // The link still works afterwards.
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), 0);
    EXPECT_EQ(mirror, 0x02);
}

TEST_P(PerTransport, TheEntryPointsCarryARequestAndItsReply) {
    TestLink link(GetParam());
    const Bytes request = mirror_request();
    ASSERT_EQ(LinkSend(link.handle(), request.data()), 0);
    uint8_t reply[124] = {124, 0};
    uint16_t status = LinkReceive(link.handle(), reply, 0x68);
    // In process the first poll finds the reply.
    if (GetParam() == Transport::InProcess) {
        EXPECT_EQ(status, 0);
    }
    const auto deadline = Clock::now() + 3s;
    while (status == OLMIX_LINK_PENDING && Clock::now() < deadline) status = LinkReceive(link.handle(), reply, 0x68);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reply[0], 124);  // the capacity field is the caller's
    EXPECT_EQ(reply[4], 0x68);
    EXPECT_EQ(reply[9], 0x02);
}

// ",hold": the first poll of each request finds no reply yet, as with a
// controller, and the library polls again.
TEST(HeldReplies, TheFirstPollOfEachRequestFindsNoReply) {
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen("sim,hold", &link), 0);
    const Bytes request = mirror_request();
    uint8_t reply[124] = {124, 0};
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(LinkSend(link, request.data()), 0);
        ASSERT_EQ(LinkSend(link, request.data()), 0);
        for (int n = 0; n < 2; ++n) {
            EXPECT_EQ(LinkReceive(link, reply, 0x68), OLMIX_LINK_PENDING);
            EXPECT_EQ(LinkReceive(link, reply, 0x68), 0);
            EXPECT_EQ(reply[9], 0x02);
        }
    }
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    EXPECT_EQ(mirror, 0x02);
    OlmixLinkClose(link);
}

TEST_P(PerTransport, AtMostSixtyFourRequestsWait) {
    TestLink link(GetParam());
    const Bytes request = mirror_request();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(LinkSend(link.handle(), request.data()), 0) << i;
    EXPECT_EQ(LinkSend(link.handle(), request.data()), OLMIX_LINK_TOO_MANY_PENDING);
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 2), 0);
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, PerTransport, ::testing::Values(Transport::InProcess, Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

// ---- the server goes away -------------------------------------------------------

// The call that meets the loss fails; the next one tries to connect again
// and fails; the one after, inside the pause, fails without trying.
TEST_F(LinkFailures, AKilledServerFailsTheCallsSoon) {
    TestLink link(Transport::Tcp);
    uint8_t mirror = 0;
    ASSERT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), 0);
    link.server()->kill();
    const auto start = Clock::now();
    // The first call finds the connection closed before it sends, and
    // cannot connect again; the next ones wait out the pause.
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), OLMIX_LINK_CONNECT_FAILED);
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), OLMIX_LINK_CLOSED);
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), OLMIX_LINK_CLOSED);
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(LinkFailures, AServerThatDropsTheConnectionIsConnectedAgain) {
    TestLink link(Transport::Tcp, {"--drop-after", "2"});
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), 0);
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), 0);
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), OLMIX_LINK_CLOSED);
    mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 1), 0);
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 2), 0);
    EXPECT_EQ(mirror, 0x02);
}

// ---- time-out and late replies --------------------------------------------------

TEST_F(LinkFailures, NoReplyWithinTheTimeOutFailsAfterTheTimeOut) {
    TestLink link(Transport::Tcp, {"--delay-ms", "2000"});
    OlmixLinkSetTimeout(200);
    uint8_t mirror = 0x77;
    const auto start = Clock::now();
    EXPECT_EQ(OLMIX_Mirror(link.handle(), 0, &mirror, 0), OLMIX_LINK_TIMEOUT);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 1500ms);
    EXPECT_EQ(mirror, 0x77);
}

TEST_F(LinkFailures, ALateReplyIsNeverHandedToALaterRequest) {
    TestLink link(Transport::Tcp, {"--delay-ms", "300"});
    const LinkHandle l = link.handle();
    uint8_t name[9] = {};
    uint16_t words[8] = {};
    // The name's reply comes after the time-out; the system words follow at
    // once, so the late name reply reaches the link while they wait.
    OlmixLinkSetTimeout(100);
    EXPECT_EQ(OLMIX_CN_Name(l, name, 0), OLMIX_LINK_TIMEOUT);
    OlmixLinkSetTimeout(2000);
    EXPECT_EQ(OLMIX_CNC_System(l, words, 0), 0);
    EXPECT_EQ(words[0], 6);
    EXPECT_EQ(words[1], 0x0102);
    // And when the late reply has long arrived before the next request.
    OlmixLinkSetTimeout(100);
    EXPECT_EQ(OLMIX_CN_Name(l, name, 0), OLMIX_LINK_TIMEOUT);
    std::this_thread::sleep_for(400ms);
    OlmixLinkSetTimeout(2000);
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(l, 0, &mirror, 0), 0);
    EXPECT_EQ(mirror, 0x02);
    EXPECT_EQ(OLMIX_CN_Name(l, name, 0), 0);
    EXPECT_EQ(name[0], 8);
}

// ---- asking whether a reply came, without waiting -------------------------------

// A split exchange on a slow controller: the poll answers at once each
// time, says "not yet" until the reply is there and "settled" for a reply
// and for a time-out alike, and sees only the calling thread's requests.
TEST_F(LinkFailures, PollTellsWithoutWaitingWhetherAReceiveWouldReturn) {
    TestLink link(Transport::Tcp, {"--delay-ms", "300"});
    const LinkHandle l = link.handle();
    uint8_t mirror = 0;
    EXPECT_EQ(OlmixLinkPoll(l), OLMIX_LINK_NOTHING_PENDING);
    EXPECT_EQ(OlmixLinkPoll(l + 1000), OLMIX_LINK_UNKNOWN_HANDLE);

    ASSERT_EQ(OLMIX_Mirror(l, 0, &mirror, 1), 0);
    const auto sent = Clock::now();
    uint16_t other = 0;
    std::thread([&] { other = OlmixLinkPoll(l); }).join();
    EXPECT_EQ(other, OLMIX_LINK_NOTHING_PENDING) << "another thread's request";
    auto longest = Clock::duration::zero();
    uint16_t polled = OLMIX_LINK_PENDING;
    while (polled == OLMIX_LINK_PENDING && Clock::now() - sent < 3s) {
        const auto before = Clock::now();
        polled = OlmixLinkPoll(l);
        longest = std::max(longest, Clock::now() - before);
    }
    EXPECT_EQ(polled, 0);
    EXPECT_GE(Clock::now() - sent, 250ms) << "not settled before the reply";
    EXPECT_LT(longest, 100ms) << "a poll never waits for the reply (300 ms)";
    const auto collect = Clock::now();
    EXPECT_EQ(OLMIX_Mirror(l, 0, &mirror, 2), 0);
    EXPECT_LT(Clock::now() - collect, 20ms);
    EXPECT_EQ(mirror, 0x02);

    // A request whose time-out passes is settled: its receive fails at once.
    OlmixLinkSetLinkTimeout(l, 100);
    ASSERT_EQ(OLMIX_Mirror(l, 0, &mirror, 1), 0);
    EXPECT_EQ(OlmixLinkPoll(l), OLMIX_LINK_PENDING);
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(OlmixLinkPoll(l), 0);
    EXPECT_EQ(OLMIX_Mirror(l, 0, &mirror, 2), OLMIX_LINK_TIMEOUT);

    // So is one whose connection is lost.
    OlmixLinkSetLinkTimeout(l, 2000);
    ASSERT_EQ(OLMIX_Mirror(l, 0, &mirror, 1), 0);
    link.server()->kill();
    const auto killed = Clock::now();
    while (OlmixLinkPoll(l) == OLMIX_LINK_PENDING && Clock::now() - killed < 1s) std::this_thread::sleep_for(1ms);
    EXPECT_LT(Clock::now() - killed, 1s);
    EXPECT_EQ(OLMIX_Mirror(l, 0, &mirror, 2), OLMIX_LINK_CLOSED);
}

TEST(HeldReplies, PollFindsTheReplyOnItsSecondLook) {
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen("sim,hold", &link), 0);
    uint8_t mirror = 0;
    ASSERT_EQ(OLMIX_Mirror(link, 0, &mirror, 1), 0);
    EXPECT_EQ(OlmixLinkPoll(link), OLMIX_LINK_PENDING);
    EXPECT_EQ(OlmixLinkPoll(link), 0);
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 2), 0);
    EXPECT_EQ(mirror, 0x02);
    EXPECT_EQ(OlmixLinkPoll(link), OLMIX_LINK_NOTHING_PENDING);
    OlmixLinkClose(link);
}

// ---- a peer that answers what no controller should -------------------------------

struct PeerCase {
    const char* name;
    std::function<FakePeer::Action(uint32_t sequence)> answer;
    uint16_t status;      // of the operation that meets the answer
    uint16_t thenStatus;  // of the next send on the same link, which connects again when the answer broke it
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

const PeerCase kPeerCases[] = {
    {"reply of 124 bytes, the capacity",
     [](uint32_t s) { return FakePeer::Action{frame_bytes(2, s, reply_payload(0x68, 115))}; }, 0, 0},
    {"reply of 125 bytes", [](uint32_t s) { return FakePeer::Action{frame_bytes(2, s, reply_payload(0x68, 116))}; },
     OLMIX_LINK_REPLY_TOO_LARGE, 0},
    {"reply of 600 bytes", [](uint32_t s) { return FakePeer::Action{frame_bytes(2, s, reply_payload(0x68, 591))}; },
     OLMIX_LINK_REPLY_TOO_LARGE, 0},
    {"reply in one-byte pieces",
     [](uint32_t s) {
         return FakePeer::Action{frame_bytes(2, s, reply_payload(0x68, 20)), false, 1};
     },
     0, 0},
    {"wrong magic",
     [](uint32_t s) {
         Bytes f = frame_bytes(2, s, reply_payload(0x68, 1));
         f[1] = 'Y';
         return FakePeer::Action{f};
     },
     OLMIX_LINK_MALFORMED_FRAME, 0},
    {"request kind from the peer",
     [](uint32_t s) { return FakePeer::Action{frame_bytes(1, s, reply_payload(0x68, 1))}; }, OLMIX_LINK_MALFORMED_FRAME,
     0},
    {"flags set", [](uint32_t s) { return FakePeer::Action{frame_bytes(2, s, reply_payload(0x68, 1), 0x80)}; },
     OLMIX_LINK_MALFORMED_FRAME, 0},
    {"length field disagrees with the payload",
     [](uint32_t s) {
         Bytes p = reply_payload(0x68, 4);
         p[0] += 1;
         return FakePeer::Action{frame_bytes(2, s, p)};
     },
     OLMIX_LINK_MALFORMED_FRAME, 0},
    {"reply shorter than a reply header",
     [](uint32_t s) {
         return FakePeer::Action{frame_bytes(2, s, Bytes{4, 0, 0x68, 0, 0, 0})};
     },
     OLMIX_LINK_MALFORMED_FRAME, 0},
    {"connection closed without a reply",
     [](uint32_t) {
         return FakePeer::Action{{}, true};
     },
     OLMIX_LINK_CLOSED, 0},
    {"no reply at all", [](uint32_t) { return FakePeer::Action{}; }, OLMIX_LINK_TIMEOUT, 0},
    {"reply of another number only",
     [](uint32_t s) { return FakePeer::Action{frame_bytes(2, s + 7, reply_payload(0x68, 1))}; }, OLMIX_LINK_TIMEOUT, 0},
    {"reply of another number, then its own",
     [](uint32_t s) {
         Bytes both = frame_bytes(2, s + 1, reply_payload(0x69, 1));
         const Bytes own = frame_bytes(2, s, reply_payload(0x68, 20));
         both.insert(both.end(), own.begin(), own.end());
         return FakePeer::Action{both};
     },
     0, 0},
};

class OddPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(OddPeer, GetsAStatusOfItsOwnAndNeverAnOverrun) {
    const PeerCase& c = GetParam();
    FakePeer peer([&](uint32_t sequence, const Bytes&) { return c.answer(sequence); });
    // Short for the cases that wait the time-out out; the others, a reply in
    // 37 pieces among them (37 sleeps of a timer tick on Windows), get theirs
    // long before it.
    OlmixLinkSetTimeout(c.status == OLMIX_LINK_TIMEOUT ? 300 : 3000);
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen(peer.address().c_str(), &link), 0);
    // Through the library: OLMIX_Equiv_Address announces 124 bytes.
    uint8_t address[26];
    std::memset(address, 0x11, sizeof address);
    const auto start = Clock::now();
    const uint16_t status = OLMIX_Equiv_Address(link, 0, address, 0);
    EXPECT_EQ(status, c.status) << name_of(status);
    EXPECT_LT(Clock::now() - start, 2s);
    if (status == 0) {
        EXPECT_EQ(address[0], 0xA0);  // the peer's data, from reply offset 9
        EXPECT_EQ(address[1], 0xA1);
    } else {
        EXPECT_EQ(address[0], 0x11);
    }
    const Bytes request = mirror_request();
    const uint16_t then = LinkSend(link, request.data());
    EXPECT_EQ(then, c.thenStatus) << name_of(then);
    OlmixLinkClose(link);
    OlmixLinkSetTimeout(3000);
}

INSTANTIATE_TEST_SUITE_P(Answers, OddPeer, ::testing::ValuesIn(kPeerCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
});

TEST_F(LinkFailures, WritesNothingPastTheCapacity) {
    // The peer answers every request with a reply of 9 + (sequence - 1) * 4
    // bytes; the receiver announces 17.
    FakePeer peer(
        [](uint32_t s, const Bytes&) { return FakePeer::Action{frame_bytes(2, s, reply_payload(0x68, (s - 1) * 4))}; });
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen(peer.address().c_str(), &link), 0);
    const Bytes request = mirror_request();
    for (uint32_t s = 1; s <= 4; ++s) {
        uint8_t reply[64];
        std::memset(reply, 0xCC, sizeof reply);
        reply[0] = 17;
        reply[1] = 0;
        ASSERT_EQ(LinkSend(link, request.data()), 0);
        uint16_t status = OLMIX_LINK_PENDING;
        while (status == OLMIX_LINK_PENDING) status = LinkReceive(link, reply, 0x68);
        const size_t size = 9 + (s - 1) * 4;
        EXPECT_EQ(status, size <= 17 ? 0 : OLMIX_LINK_REPLY_TOO_LARGE) << size;
        const size_t written = status == 0 ? size : 2;
        for (size_t i = written; i < sizeof reply; ++i) ASSERT_EQ(reply[i], 0xCC) << size << " byte " << i;
        EXPECT_EQ(reply[0], 17);
    }
    OlmixLinkClose(link);
}

// A reply that comes while its thread waits for an earlier one is kept for
// its own receive, which places it under the same rules as a reply placed
// the moment it comes.
TEST_F(LinkFailures, AReplyKeptForALaterReceiveIsPlacedByTheSameRules) {
    Bytes malformed = reply_payload(0x68, 4);
    malformed[0] += 1;
    const struct {
        const char* name;
        Bytes second;  // the reply to the second request
        uint16_t status;
    } cases[] = {
        {"the capacity", reply_payload(0x68, 8), 0},
        {"one byte more", reply_payload(0x68, 9), OLMIX_LINK_REPLY_TOO_LARGE},
        {"length field disagrees", malformed, OLMIX_LINK_MALFORMED_FRAME},
    };
    const Bytes request = mirror_request();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing for the first request; both replies in one write after the second.
        FakePeer peer([&](uint32_t s, const Bytes&) {
            if (s == 1) return FakePeer::Action{};
            Bytes both = frame_bytes(2, 1, reply_payload(0x68, 1));
            const Bytes second = frame_bytes(2, s, c.second);
            both.insert(both.end(), second.begin(), second.end());
            return FakePeer::Action{both};
        });
        LinkHandle link = 0;
        ASSERT_EQ(OlmixLinkOpen(peer.address().c_str(), &link), 0);
        ASSERT_EQ(LinkSend(link, request.data()), 0);
        ASSERT_EQ(LinkSend(link, request.data()), 0);
        uint8_t reply[64];
        for (int k = 0; k < 2; ++k) {
            std::memset(reply, 0xCC, sizeof reply);
            reply[0] = 17;
            reply[1] = 0;
            uint16_t status = OLMIX_LINK_PENDING;
            while (status == OLMIX_LINK_PENDING) status = LinkReceive(link, reply, 0x68);
            EXPECT_EQ(status, k == 0 ? 0 : c.status) << name_of(status);
            const size_t written = status != 0 ? 2 : k == 0 ? 10 : 17;
            EXPECT_EQ(reply[9], status == 0 ? 0xA0 : 0xCC);
            for (size_t i = written; i < sizeof reply; ++i) ASSERT_EQ(reply[i], 0xCC) << "byte " << i;
        }
        OlmixLinkClose(link);
    }
}

// ---- trace -----------------------------------------------------------------------

// The bytes of the hex lines that follow each "<what> frame" line.
std::vector<Bytes> traced_frames(const std::string& trace, const std::string& what) {
    std::vector<Bytes> frames;
    std::istringstream in(trace);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find(what + " frame ") != std::string::npos) {
            frames.emplace_back();
            inside = true;
            continue;
        }
        const size_t dump = line.find(what + "   ");
        if (!inside || dump == std::string::npos) {
            inside = false;
            continue;
        }
        std::istringstream hex(line.substr(dump + what.size() + 3));
        std::string offset, byte;
        hex >> offset;
        while (hex >> byte) frames.back().push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return frames;
}

TEST_F(LinkFailures, TracePrintsEveryFrameInHexWithItsFieldsNamed) {
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen("sim", &link), 0);
    OlmixLinkSetTrace(1);
    ::testing::internal::CaptureStderr();
    uint8_t modulation = 0;
    const uint16_t status = OLMIX_Acc_Modulation(link, 3, &modulation, 0);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    OlmixLinkSetTrace(0);
    OlmixLinkClose(link);
    EXPECT_EQ(status, 0);
    EXPECT_NE(trace.find("frame kind=request sequence=1 payload=20 | reserved=0 length=20 requestCode=0x38 "
                         "prefixes=6,1,1,22,1 objectCode=11 objectIndex=3 qualifier=0xff count=1"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("frame kind=reply sequence=1 payload=8 | length=6 replyCode=0x68 statusHigh=0x00 "
                         "statusLow=0x00 data=1 bytes"),
              std::string::npos)
        << trace;
    const auto sent = traced_frames(trace, "sends");
    const auto received = traced_frames(trace, "receives");
    ASSERT_EQ(sent.size(), 1u) << trace;
    ASSERT_EQ(received.size(), 1u) << trace;
    Bytes request = {'O', 'X', 1, 0, 1, 0, 0, 0, 20, 0};
    const Bytes body = {0x00, 0x00, 0x14, 0x00, 0x38, 0x06, 0x01, 0x01, 0x16, 0x01,
                        0x00, 0x0B, 0x00, 0x03, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00};
    request.insert(request.end(), body.begin(), body.end());
    EXPECT_EQ(sent[0], request);
    EXPECT_EQ(received[0], (Bytes{'O', 'X', 2, 0, 1, 0, 0, 0, 8, 0, 6, 0, 0x68, 0, 0, 0, 0, 100}));
}

}  // namespace

namespace {

void OLMIX_CALL collect_line(void* lines, const char* line) {
    static_cast<std::vector<std::string>*>(lines)->push_back(line);
}

// With a log handler, the trace and the failures reach it line by line, and
// nothing reaches stderr; without one, stderr again.
TEST_F(LinkFailures, TheLogHandlerTakesEveryLineInsteadOfStderr) {
    std::vector<std::string> lines;
    LinkHandle link = 0;
    ASSERT_EQ(OlmixLinkOpen("sim", &link), 0);
    OlmixLinkSetTrace(1);
    OlmixLinkSetLogHandler(collect_line, &lines);
    ::testing::internal::CaptureStderr();
    uint8_t mirror = 0;
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 2), OLMIX_LINK_NOTHING_PENDING);
    OlmixLinkSetTimeout(0);  // ignored, and said
    OlmixLinkSetLogHandler(nullptr, nullptr);
    const std::string handled = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OLMIX_Mirror(link, 0, &mirror, 0), 0);
    const std::string unhandled = ::testing::internal::GetCapturedStderr();
    OlmixLinkSetTrace(0);
    OlmixLinkClose(link);

    EXPECT_EQ(handled, "");
    // Frame line and two hex lines for each way, then the refusal.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("olmixlink: link " + std::to_string(link) + " sends frame kind=request"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[3].find("receives frame kind=reply"), std::string::npos) << lines[3];
    EXPECT_NE(lines[6].find("OlmixLinkSetTimeout: '0' is no time-out"), std::string::npos) << lines[6];
    for (const std::string& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_NE(unhandled.find("sends frame kind=request"), std::string::npos) << unhandled;
}

}  // namespace
