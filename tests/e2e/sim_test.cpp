// SPDX-License-Identifier: MIT
// The simulated controller on its own: whatever bytes come, it answers
// with one well-formed reply within the room it is given, and it records
// the commands that it takes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "olmixsim/sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A request built by hand: header, then `body` (which may fill offsets 16 on).
Bytes request(uint8_t code, uint16_t object, uint16_t index, uint8_t qualifier, uint16_t count, const Bytes& body,
              Bytes prefixes = {6, 1, 1, 22, 1}) {
    // These 18 bytes put the code at offset 4, the prefixes at 5 to 9, the object at 11 and 12,
    // the index at 13 and 14, the qualifier at 15 and `count` at 16 and 17, low byte first. Tests
    // read `req[4]` and `req[11]` back, so the order must hold.
    Bytes r = {0,
               0,
               0,
               0,
               code,
               prefixes[0],
               prefixes[1],
               prefixes[2],
               prefixes[3],
               prefixes[4],
               0,
               static_cast<uint8_t>(object),
               static_cast<uint8_t>(object >> 8),
               static_cast<uint8_t>(index),
               static_cast<uint8_t>(index >> 8),
               qualifier,
               static_cast<uint8_t>(count),
               static_cast<uint8_t>(count >> 8)};
    for (uint8_t b : body) r.push_back(b);
    // Set last, since it counts the body too. A request's length is its whole size, header
    // included: a 20-byte read carries 20, 0. A reply's length leaves out its first four bytes.
    r[2] = static_cast<uint8_t>(r.size());
    r[3] = static_cast<uint8_t>(r.size() >> 8);
    return r;
}

Bytes fixed_read(uint16_t object, uint8_t qualifier = 0xFF, uint16_t count = 1) {
    return request(0x38, object, 0, qualifier, count, {0, 0});
}

// One request of every kind that the controller answers.
std::vector<Bytes> every_request() {
    // The order of the 0x39 requests matters: the recording test compares its list of printed
    // records with them one by one.
    std::vector<Bytes> all;
    for (uint16_t object : {1, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 26, 34, 35}) all.push_back(fixed_read(object));
    for (uint16_t object : {3, 4, 5, 6, 36}) all.push_back(fixed_read(object, 0xFF, 8));
    all.push_back(fixed_read(25, 2, 0));
    all.push_back(request(0x38, 24, 1, 2, 0, {0, 0}));
    all.push_back(request(0x38, 28, 0, 3, 1, {0, 0}));
    all.push_back(request(0x38, 2, 0, 0xFF, 1, {0, 0}, {6, 0, 1, 21, 0}));
    // Count 2 stands for two groups of three 16-bit values, here (0, 1, 2) and (0, 4, 3), and two
    // zero bytes end the body: 2 * 6 + 2 = 14 bytes.
    for (uint16_t object : {2, 15, 19})
        all.push_back(request(0x38, object, 0, 1, 2, {0, 0, 1, 0, 2, 0, 0, 0, 4, 0, 3, 0, 0, 0}));
    // Three 16-bit values, 1, 2 and 1, then the value 0x11223344 with its low byte first. A write
    // has no closing zero bytes.
    all.push_back(request(0x39, 15, 0, 1, 1, {1, 0, 2, 0, 1, 0, 0x44, 0x33, 0x22, 0x11}));
    all.push_back(request(0x39, 20, 0, 0xFF, 4, {'H', 'O', 'L', 'D'}));
    all.push_back(request(0x39, 29, 0xFFFF, 0xFF, 2, {'T', '1'}));
    // 258 is 0x0102, so both bytes of the count differ from zero and from each other, and a
    // swapped or dropped byte would show in the record. The body holds 1 and 2 in 32 bits each,
    // then a text with its length in front.
    all.push_back(request(0x39, 27, 0, 2, 258, {1, 0, 0, 0, 2, 0, 0, 0, 2, 'P', '7'}, {8, 0, 1, 22, 1}));
    all.push_back(request(0x39, 24, 0, 2, 0, {3, 'N', 'E', 'W'}));
    // The block's long value 7 fills offsets 16 to 19, its low half in `count`.
    Bytes block = {0, 0, 3, 0, 4, 0, 0, 0, 'N', 2, '1', '0'};
    // The header takes 18 bytes, so a body of 100 makes a request of 118. The text is split in the
    // body: 'N', then a length of 2, then "10", which the record joins to "N10".
    block.resize(118 - 18, 0);
    all.push_back(request(0x39, 37, 0, 0x80, 7, block));
    return all;
}

// Answers `req` into a buffer with guard bytes; checks the reply's shape.
Bytes answer(olmixsim::SimState& s, const Bytes& req) {
    constexpr size_t kRoom = olmixsim::kMaxReplySize;
    // The 32 bytes behind the room that is reported to the controller catch an overrun inside
    // memory that the test owns, so it shows up as a changed guard byte.
    std::vector<uint8_t> out(kRoom + 32, 0xCC);
    const size_t n = olmixsim::sim_handle(s, req.data(), req.size(), out.data(), kRoom);
    EXPECT_GE(n, 9u);
    EXPECT_LE(n, kRoom);
    // Starts at `n`, not at `kRoom`: bytes inside the room but behind the reply must stay
    // untouched as well. The first changed byte ends the loop, so one overrun gives one failure.
    for (size_t i = n; i < out.size(); ++i) {
        if (out[i] != 0xCC) {
            ADD_FAILURE() << "byte " << i << " written behind a reply of " << n;
            break;
        }
    }
    // The expectations above do not stop the test, so a short reply gets here too and its length
    // field must not be read. A reply of 124 bytes has to carry 120.
    if (n >= 9) {
        EXPECT_EQ(static_cast<size_t>(out[2] | (out[3] << 8)), n - 4);
    }
    out.resize(n);
    return out;
}

TEST(Sim, AnswersEveryKindOfRequestWithinTheCallersLimits) {
    olmixsim::SimState s;
    for (const Bytes& req : every_request()) {
        const Bytes reply = answer(s, req);
        ASSERT_GE(reply.size(), 9u);
        // A read, 0x38, is answered with 0x68 and a write, 0x39, with 0x69.
        EXPECT_EQ(reply[4], req[4] + 0x30) << "object " << int(req[11]);
        // Bytes 6 and 8 hold the class and the code of a refusal; their OR is zero only if both
        // are.
        EXPECT_EQ(reply[6] | reply[8], 0) << "object " << int(req[11]) << " refused with " << int(reply[8]);
        // A write is answered with the bare nine bytes. Among the reads, object 19 has a lower
        // limit than the others.
        const size_t limit = req[4] == 0x39 ? 9 : req[11] == 19 ? 121 : 124;
        EXPECT_LE(reply.size(), limit) << "object " << int(req[11]);
    }
}

TEST(Sim, EveryCutAndEveryFlippedByteGetsAReplyAndNoOverrun) {
    // One state takes all the damaged requests in turn, so those that still pass as writes change
    // what later ones meet.
    olmixsim::SimState s;
    for (const Bytes& req : every_request()) {
        // Runs up to the full size, so the uncut request is sent as well; the check below leaves
        // it out, because that one may succeed. A cut that keeps the length field leaves it naming
        // the full size.
        for (size_t n = 0; n <= req.size(); ++n) {
            const Bytes reply = answer(s, Bytes(req.begin(), req.begin() + static_cast<long>(n)));
            if (n < req.size() && reply.size() >= 9) {
                EXPECT_NE(reply[8], 0) << "a request cut to " << n << " of " << req.size() << " bytes is answered";
            }
        }
        for (size_t at = 0; at < req.size(); ++at) {
            // Walks through 1, 2, 4 up to 128; the next shift gives 256, which the cast turns into
            // 0, and that ends the loop after eight flips.
            for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
                Bytes bad = req;
                bad[at] ^= bit;
                // The status is not checked, since a flipped bit can leave a request valid. Only
                // the shape and the guard bytes count here, and `answer` checks both.
                answer(s, bad);
            }
        }
    }
}

TEST(Sim, RandomBytesGetAReplyAndNoOverrun) {
    olmixsim::SimState s;
    // A fixed seed gives the same requests in each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        Bytes req(random() % 160);
        for (auto& b : req) b = static_cast<uint8_t>(random());
        // Random bytes would seldom match the size, and most requests would then fail on their
        // length alone. Sizes stay below 160, so the high byte of the length is 0.
        if (req.size() >= 4 && random() % 2) {  // often a consistent length field
            req[2] = static_cast<uint8_t>(req.size());
            req[3] = 0;
            req[0] = req[1] = 0;
        }
        answer(s, req);
    }
}

TEST(Sim, UnintelligibleRequestsGetTheirOwnReplyCode) {
    olmixsim::SimState s;
    // The second and the third carry a length that matches their size, 4 and 5: what they lack is
    // a code, or one that the controller knows.
    for (const Bytes& req : {Bytes{}, Bytes{0, 0, 4, 0}, Bytes{0, 0, 5, 0, 0x40}}) {
        const Bytes reply = answer(s, req);
        ASSERT_EQ(reply.size(), 9u);
        EXPECT_EQ(reply[4], olmixsim::kUnintelligibleReplyCode);
        EXPECT_EQ(reply[8], olmixsim::kMalformed);
    }
}

TEST(Sim, WritesNothingWhenTheRoomIsTooSmall) {
    olmixsim::SimState s;
    const Bytes req = fixed_read(17);
    uint8_t out[124];
    std::memset(out, 0xCC, sizeof out);
    // The reply to object 17 takes exactly 124 bytes, so 123 is one too few. The result is then 0
    // and not a shortened reply, and the last line shows that 124 is enough.
    EXPECT_EQ(olmixsim::sim_handle(s, req.data(), req.size(), out, 123), 0u);
    for (uint8_t b : out) ASSERT_EQ(b, 0xCC);
    EXPECT_EQ(olmixsim::sim_handle(s, req.data(), req.size(), out, 124), 124u);
}

TEST(Sim, RecordsTextCommandsRenamesAndBlocksAsTheyCame) {
    olmixsim::SimState s;
    std::vector<std::string> printed;
    // Set before the first request, since the handler sees a record only as it is made.
    s.onRecord = [&](const olmixsim::Record& r) { printed.push_back(olmixsim::describe(r)); };
    for (const Bytes& req : every_request()) answer(s, req);
    const std::vector<std::string> expected = {
        "dial object=20 index=0 text=\"HOLD\"",
        "dial object=29 index=65535 text=\"T1\"",
        "iso-rename count=258 first=1 second=2 text=\"P7\"",
        "cnc-rename text=\"NEW\"",
        "block long=7 first=3 second=4 text=\"N10\"",
    };
    // Comparing whole lists also shows that the reads and the E parameter write in `every_request`
    // leave no record.
    EXPECT_EQ(printed, expected);
    ASSERT_EQ(s.journal.size(), 5u);
    EXPECT_EQ(s.journal[2].kind, olmixsim::Record::Kind::IsoRename);
    EXPECT_EQ(s.journal[2].countValue, 258u);
    // What the commands did: held the program, renamed the controller, took the block.
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.name, "NEW");
    ASSERT_TRUE(s.writtenBlock.has_value());
    EXPECT_EQ(s.writtenBlock->text, "N10");
    // Refused commands leave no record.
    answer(s, request(0x39, 24, 0, 2, 0, {9, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}));
    // The rename just sent has a text of nine characters. Its refusal must leave both the journal
    // and the name as they were.
    EXPECT_EQ(s.journal.size(), 5u);
    EXPECT_EQ(s.name, "NEW");
}

TEST(Sim, KeepsTheLatestRecordsOnly) {
    olmixsim::SimState s;
    for (size_t i = 0; i < olmixsim::kJournalLimit + 10; ++i) {
        const std::string text = std::to_string(i);
        answer(s, request(0x39, 29, 0xFFFF, 0xFF, static_cast<uint16_t>(text.size()), Bytes(text.begin(), text.end())));
    }
    ASSERT_EQ(s.journal.size(), olmixsim::kJournalLimit);
    // Ten records more than the limit push out the texts "0" to "9", so the oldest one left is
    // "10".
    EXPECT_EQ(s.journal.front().text, "10");
}

uint32_t le32(const Bytes& b, size_t at) {
    // The top byte is widened before its shift, because 0x80 or more shifted by 24 does not fit a
    // signed int. The caller must make sure that `b` reaches to `at + 3`.
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
           (static_cast<uint32_t>(b[at + 3]) << 24);
}

Bytes e_read(uint16_t ref1, uint16_t ref2) {
    return request(0x38, 15, 0, 1, 1,
                   {static_cast<uint8_t>(ref1), static_cast<uint8_t>(ref1 >> 8), static_cast<uint8_t>(ref2),
                    static_cast<uint8_t>(ref2 >> 8), 1, 0, 0, 0});
}

Bytes e_write(uint16_t ref1, uint16_t ref2, uint32_t value) {
    return request(
        0x39, 15, 0, 1, 1,
        {static_cast<uint8_t>(ref1), static_cast<uint8_t>(ref1 >> 8), static_cast<uint8_t>(ref2),
         static_cast<uint8_t>(ref2 >> 8), 1, 0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

// What a host reads first from a controller: name, commanded and actual
// spindle speed, the X position in program and machine coordinates, the end
// of block and two never written E parameters.
struct Readings {
    std::string name;
    uint32_t commanded, actual, programX, machineX, endX, writable, machine;
};

Readings read_controller(olmixsim::SimState& s) {
    Readings r{};
    const Bytes name = answer(s, request(0x38, 24, 1, 2, 0, {0, 0}));
    // Byte 9 is the length of the name and the text starts at 10.
    r.name.assign(name.begin() + 10, name.begin() + 10 + name[9]);
    const Bytes spindle = answer(s, fixed_read(10));
    r.commanded = le32(spindle, 10);
    r.actual = le32(spindle, 15);
    r.programX = le32(answer(s, fixed_read(17)), 10);
    r.machineX = le32(answer(s, fixed_read(18)), 10);
    r.endX = le32(answer(s, fixed_read(7)), 10);
    r.writable = le32(answer(s, e_read(3, 77)), 9);
    r.machine = le32(answer(s, e_read(9, 5)), 9);
    return r;
}

TEST(Sim, ControllerZeroIsTheFirstModelAndEveryOtherNumberHasValuesOfItsOwn) {
    olmixsim::SimState zero;
    const Readings z = read_controller(zero);
    EXPECT_EQ(z.name, "OLMIXSIM");
    EXPECT_EQ(z.commanded, 12000u);
    EXPECT_EQ(z.programX, 10000u);  // block N10 moves from X10. to X10.
    EXPECT_EQ(z.machineX, 110000u);
    EXPECT_EQ(z.writable, 0u);
    EXPECT_EQ(z.machine, (9u << 16) | 5);

    std::vector<Readings> seen;
    for (unsigned n : {0u, 1u, 2u, 7u, 998u, 999u}) {
        olmixsim::SimState s(n);
        const Readings r = read_controller(s);
        const int32_t shift = static_cast<int32_t>(n) * olmixsim::kControllerShift;
        EXPECT_EQ(r.name, olmixsim::controller_name(n));
        EXPECT_EQ(r.commanded, olmixsim::kSpindleSpeed + n * olmixsim::kSpindleStep);
        // One unsigned comparison for both sides of a range of 3. With 12000 commanded, 11997
        // gives 0 and 12003 gives 6, while 11996 wraps to a huge number and fails.
        EXPECT_LE(r.actual - (r.commanded - 3), 6u);
        EXPECT_EQ(static_cast<int32_t>(r.programX), static_cast<int32_t>(z.programX) + shift);
        EXPECT_EQ(static_cast<int32_t>(r.machineX), static_cast<int32_t>(z.machineX) + shift);
        EXPECT_EQ(static_cast<int32_t>(r.endX), static_cast<int32_t>(z.endX) + shift);
        EXPECT_EQ(r.writable, olmixsim::initial_e_parameter(n, 3, 77));
        EXPECT_EQ(r.machine, olmixsim::initial_e_parameter(n, 9, 5));
        // Compares with each controller before it, so all pairs are covered. The actual speed is
        // left out, because it may lie up to 3 off the commanded one.
        for (const Readings& other : seen) {
            EXPECT_NE(r.name, other.name) << n;
            EXPECT_NE(r.commanded, other.commanded) << n;
            EXPECT_NE(r.programX, other.programX) << n;
            EXPECT_NE(r.writable, other.writable) << n;
            EXPECT_NE(r.machine, other.machine) << n;
        }
        seen.push_back(r);
    }
    EXPECT_EQ(olmixsim::controller_name(7), "OLMIX007");
    EXPECT_EQ(olmixsim::initial_e_parameter(7, 3, 77), (7u << 20) | (3u << 16) | 77);
}

TEST(Sim, TheEParameterStoreIsBoundedAndRefusesOnlyNewParametersWhenFull) {
    olmixsim::SimState s;
    for (uint32_t k = 0; k < olmixsim::kEParameterLimit; ++k) {
        // The number is split over both references, so each write makes a new parameter. The value
        // `k + 1` is never 0, which is what a parameter without a value reads as here.
        const Bytes reply = answer(s, e_write(static_cast<uint16_t>(k >> 16), static_cast<uint16_t>(k), k + 1));
        ASSERT_EQ(reply[8], 0) << "write " << k;
    }
    // The first number not yet used. With 0 as the first reference this names a new parameter only
    // as long as the limit fits in 16 bits.
    const uint16_t next = static_cast<uint16_t>(olmixsim::kEParameterLimit);
    const Bytes refused = answer(s, e_write(0, next, 5));
    EXPECT_EQ(refused[6], olmixsim::kRefusalClass);
    EXPECT_EQ(refused[8], olmixsim::kWriteRefused);
    EXPECT_EQ(le32(answer(s, e_read(0, next)), 9), 0u);  // nothing was stored
    EXPECT_EQ(s.eParameters.size(), olmixsim::kEParameterLimit);
    // A parameter that holds a value takes a new one; the others keep theirs.
    EXPECT_EQ(answer(s, e_write(0, 9, 0xABCD))[8], 0);
    EXPECT_EQ(le32(answer(s, e_read(0, 9)), 9), 0xABCDu);
    // Parameter 10 still has the 10 + 1 from the filling loop.
    EXPECT_EQ(le32(answer(s, e_read(0, 10)), 9), 11u);
}

}  // namespace
