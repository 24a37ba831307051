// SPDX-License-Identifier: MIT
// The receive path of the TCP link without a socket: reply frames cut from
// the bytes of a stream, and a reply placed into the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace {

namespace frame = olmixlink::frame;
using Bytes = std::vector<uint8_t>;

// Takes the left side by value, so the operands stay as they were and one frame can be reused in
// several streams.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A reply payload: `length`, code 0x68, status 0 0, then `data`.
Bytes reply_payload(const Bytes& data) {
    // The length field leaves out its own two bytes: it counts the code, the four status bytes and
    // the data. Three data bytes give length 8 in a payload of 10 bytes.
    const size_t length = 5 + data.size();
    return Bytes{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0x68, 0, 0, 0, 0} + data;
}

// The size is narrowed to the header's 16-bit length field, so a payload must stay below 65536
// bytes.
Bytes reply_frame(uint32_t sequence, const Bytes& payload) {
    return frame::make_frame(frame::kReply, sequence, payload.data(), static_cast<uint16_t>(payload.size()));
}

TEST(ReplyFrames, AreTakenUpToTheFirstThingThatIsNoWholeReplyFrame) {
    const Bytes first = reply_frame(7, reply_payload({1, 2, 3}));
    const Bytes second = reply_frame(0x01020304, reply_payload({}));
    // The payload is just four bytes borrowed from another frame; what the case turns on is the
    // kind.
    const Bytes request = frame::make_frame(frame::kRequest, 9, first.data(), 4);
    Bytes flagged = second;
    // Offset 3 is the flags byte, behind the two magic bytes and the kind.
    flagged[3] = 1;
    // The temporary payload lives until the end of the full expression, so its pointer is still
    // good while make_frame runs.
    const Bytes failure = frame::make_frame(frame::kFailure, 9, Bytes{0x05, 0xFE}.data(), 2);
    const Bytes shortFailure = frame::make_frame(frame::kFailure, 9, Bytes{0x05, 0xFE, 0}.data(), 3);
    const Bytes receive = frame::make_frame(frame::kReceive, 9, Bytes(6, 0).data(), 6);
    Bytes badMagic = second;
    badMagic[1] = 'Y';
    struct Case {
        const char* name;
        Bytes stream;
        frame::Parse parse;
        size_t used;
        std::vector<uint32_t> sequences;
    };
    // The expected `used` ends behind the last whole frame taken, so a caller can keep the rest
    // and add to it. `first` is 20 bytes (header 10, payload 10) and `second` 17: both whole give
    // 37, while a second frame cut by one byte leaves `used` at 20 and hands over sequence 7
    // alone.
    const Case cases[] = {
        {"empty", {}, frame::Parse::Ok, 0, {}},
        {"two whole frames", first + second, frame::Parse::Ok, first.size() + second.size(), {7, 0x01020304}},
        {"header cut short",
         first + Bytes(second.begin(), second.begin() + 9),
         frame::Parse::Incomplete,
         first.size(),
         {7}},
        {"payload cut short",
         first + Bytes(second.begin(), second.end() - 1),
         frame::Parse::Incomplete,
         first.size(),
         {7}},
        {"request frame", first + request, frame::Parse::Malformed, first.size(), {7}},
        {"non-zero flags", flagged + first, frame::Parse::Malformed, 0, {}},
        {"failure frame", first + failure, frame::Parse::Ok, first.size() + failure.size(), {7, 9}},
        {"failure frame whose payload is no status", shortFailure, frame::Parse::Malformed, 0, {}},
        {"receive frame", receive, frame::Parse::Malformed, 0, {}},
        // A bad header is known for one once all of it is there.
        {"bad magic", first + badMagic, frame::Parse::Malformed, first.size(), {7}},
        {"bad magic, header cut short", Bytes(badMagic.begin(), badMagic.begin() + 9), frame::Parse::Incomplete, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> sequences;
        const frame::Taken taken =
            frame::take_reply_frames(c.stream.data(), c.stream.size(), [&](const frame::ReplyFrame& f) {
                sequences.push_back(f.sequence);
                // The payload has to point into the frame itself, not at a copy. A failed ASSERT
                // leaves the lambda but not the test, so the checks below still run.
                ASSERT_EQ(f.payload, f.frame + frame::kHeaderSize);
            });
        EXPECT_EQ(taken.parse, c.parse) << c.name;
        EXPECT_EQ(taken.used, c.used) << c.name;
        EXPECT_EQ(sequences, c.sequences) << c.name;
    }
}

TEST(ReplyFrames, HandOverTheFieldsAndPayloadOfAFrameWrittenOutByHand) {
    // Written without the helpers, so that a mistake shared by make_frame and the parser cannot
    // hide. The sequence travels low byte first: 04 03 02 01 is 0x01020304.
    const Bytes golden = {'O', 'X', 2,    0, 0x04, 0x03, 0x02, 0x01, 8, 0,  // header: reply, sequence, 8 bytes
                          6,   0,   0x68, 0, 0,    0,    0,    0xEE};       // reply: length 6, one data byte
    std::vector<frame::ReplyFrame> got;
    const frame::Taken taken =
        frame::take_reply_frames(golden.data(), golden.size(), [&](const frame::ReplyFrame& f) { got.push_back(f); });
    EXPECT_EQ(taken.parse, frame::Parse::Ok);
    EXPECT_EQ(taken.used, golden.size());
    // Must stop the test when it fails, since got[0] is read below.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sequence, 0x01020304u);
    // The frame handed over points into the caller's stream, so it is valid only as long as that
    // buffer is.
    EXPECT_EQ(got[0].frame, golden.data());
    EXPECT_EQ(Bytes(got[0].payload, got[0].payload + got[0].payloadLength), Bytes(golden.begin() + 10, golden.end()));
    // Ties the builders that the other tests use to the bytes written by hand.
    EXPECT_EQ(reply_frame(0x01020304, reply_payload({0xEE})), golden);
}

// Version 1: a request may say that its receive arguments follow, in a
// receive frame; a reply may not be flagged; kinds beyond failure are none.
TEST(FrameHeaders, TakeTheReceiveArgumentsFlagOnRequestsAlone) {
    struct Case {
        uint8_t kind, flags;
        frame::Parse parse;
    };
    // The header check is wider than what take_reply_frames accepts: request and receive headers
    // are Ok here, and a failure header passes with payload length 6, though a failure frame of 3
    // payload bytes is refused there.
    const Case cases[] = {
        {frame::kRequest, 0, frame::Parse::Ok},
        {frame::kRequest, frame::kReceiveFollows, frame::Parse::Ok},
        {frame::kRequest, 2, frame::Parse::Malformed},
        {frame::kReply, frame::kReceiveFollows, frame::Parse::Malformed},
        {frame::kReceive, 0, frame::Parse::Ok},
        {frame::kReceive, frame::kReceiveFollows, frame::Parse::Malformed},
        {frame::kFailure, 0, frame::Parse::Ok},
        {5, 0, frame::Parse::Malformed},
        {0, 0, frame::Parse::Malformed},
    };
    for (const Case& c : cases) {
        uint8_t head[frame::kHeaderSize];
        frame::put_header(head, c.kind, 0x01020304, 6, c.flags);
        frame::Header h{};
        EXPECT_EQ(frame::parse_header(head, sizeof head, h), c.parse) << int(c.kind) << "/" << int(c.flags);
        // The fields are compared for accepted headers alone; what `h` holds after a refusal is
        // left open.
        if (c.parse == frame::Parse::Ok) {
            EXPECT_EQ(h.kind, c.kind);
            EXPECT_EQ(h.flags, c.flags);
            EXPECT_EQ(h.sequence, 0x01020304u);
        }
    }
}

TEST(FrameHeaders, ReceiveArgumentsAndAGreetingAsTheyTravel) {
    uint8_t arguments[frame::kReceivePayload];
    frame::put_receive_arguments(arguments, 0x1234, 0xA1B2C3D4);
    // Six bytes without padding: the 16-bit capacity, then the 32-bit code, both low byte first.
    EXPECT_EQ(Bytes(arguments, arguments + sizeof arguments), (Bytes{0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
    uint16_t capacity = 0;
    uint32_t code = 0;
    frame::get_receive_arguments(arguments, capacity, code);
    EXPECT_EQ(capacity, 0x1234);
    EXPECT_EQ(code, 0xA1B2C3D4u);

    // Each refused greeting differs from the accepted one in a single point: version 0, sequence
    // 1, or the failure kind. The frame pointer is null, so the decision must come from the other
    // fields.
    const Bytes version1 = {1, 0}, version0 = {0, 0};
    EXPECT_TRUE(frame::is_greeting({frame::kReply, 0, version1.data(), 2, nullptr}));
    EXPECT_FALSE(frame::is_greeting({frame::kReply, 0, version0.data(), 2, nullptr}));
    EXPECT_FALSE(frame::is_greeting({frame::kReply, 1, version1.data(), 2, nullptr}));
    EXPECT_FALSE(frame::is_greeting({frame::kFailure, 0, version1.data(), 2, nullptr}));
}

TEST(PlaceReply, WritesAWellFormedReplyThatFitsAndOtherwiseNothing) {
    Bytes wrongLength = reply_payload({1, 2});
    // The payload has 7 bytes behind its length field, which now says 6.
    wrongLength[0] = 6;
    struct Case {
        const char* name;
        Bytes payload;
        uint16_t capacity;
        frame::Place place;
    };
    // The capacity includes the two bytes of its own field, so a reply fits when its payload size
    // plus 2 is no larger: 10 + 2 fits in 12 but not in 11. The six-byte payload has a length of 4
    // that agrees with its size, yet is refused because a reply needs at least 5.
    const Case cases[] = {
        {"header only, exact fit", reply_payload({}), 9, frame::Place::Placed},
        {"odd size, room to spare", reply_payload({1, 2, 3, 4, 5, 6}), 20, frame::Place::Placed},
        {"even size, exact fit", reply_payload({1, 2, 3}), 12, frame::Place::Placed},
        {"one byte over", reply_payload({1, 2, 3}), 11, frame::Place::TooLarge},
        {"capacity of the field alone", reply_payload({}), 2, frame::Place::TooLarge},
        {"length counts too few", wrongLength, 64, frame::Place::Malformed},
        {"shorter than a reply", Bytes{4, 0, 0x68, 0, 0, 0}, 64, frame::Place::Malformed},
        {"nothing", Bytes{}, 64, frame::Place::Malformed},
    };
    for (const Case& c : cases) {
        // The 0xA5 filling makes a stray write within the buffer show up in the comparison below.
        Bytes reply(c.capacity, 0xA5);
        // place_reply gets no capacity argument: it finds it in the buffer's first two bytes, low
        // byte first. No case may therefore have a capacity below 2.
        reply[0] = static_cast<uint8_t>(c.capacity);
        reply[1] = static_cast<uint8_t>(c.capacity >> 8);
        Bytes expected = reply;
        // The reply goes in from offset 2 on, so the capacity field must survive even a successful
        // placement.
        if (c.place == frame::Place::Placed) std::copy(c.payload.begin(), c.payload.end(), expected.begin() + 2);
        EXPECT_EQ(frame::place_reply(c.payload.data(), c.payload.size(), reply.data()), c.place) << c.name;
        EXPECT_EQ(reply, expected) << c.name;
    }
}

}  // namespace
