// SPDX-License-Identifier: MIT
// The simulated controller's model and its message coding. The coding here
// is written apart from the client library's on purpose: a fault shared by
// both would hide in end-to-end tests.
#include "olmixsim/sim.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

namespace olmixsim {

namespace {

constexpr uint8_t kRead = 0x38;
constexpr uint8_t kWrite = 0x39;
// A reply's code is the request's code plus this distance, so a read answers 0x68 and a write
// 0x69.
constexpr uint8_t kReplyCodeDistance = 0x30;
constexpr size_t kHeader = 18;      // request header, offsets 0 to 17
constexpr size_t kReplyHeader = 9;  // reply header, offsets 0 to 8
// The 18 header bytes plus two tail bytes. The FixedOne, FixedCounted and FixedNoCount shapes want
// that tail to be zero, while FixedWide uses it as the upper half of a 32-bit value.
constexpr size_t kFixedRead = 20;
constexpr size_t kMaxListEntries = 126;
// 28 values of four bytes are 112 data bytes. A 29th would make 116 and pass the 115 that a read
// reply may carry.
constexpr size_t kMaxListValues = 28;
constexpr size_t kMaxText = 126;
constexpr size_t kMaxName = 8;
constexpr size_t kBlockRequest = 118;
constexpr size_t kBlockRestText = 90;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Bytes are widened to uint32_t before the shift, because a byte of 0x80 or more shifted by 24 as
// a plain int would not fit its positive range. Reading byte by byte also frees callers from
// alignment, which offsets such as 9 or 11 do not have.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The numbers of a list request (objects 2, 15, 19): entry k covers
// itemCount numbers from ref2 on, item j being number ref2 + j.
struct ListItem {
    uint16_t ref1;
    // Wider than the 16-bit ref2 so that a run past the end stays visible: ref2 0xFFFF with two
    // items gives 0xFFFF and 0x10000, and list_values refuses the second instead of wrapping to 0.
    uint32_t number;
    uint32_t item;
};

// The controller's program as one request sees it: the motion is advanced
// once per request, and every value of one reply follows that one tick.
struct Moment {
    unsigned controller = 0;
    uint32_t motion = 0;
};

struct Request {
    Moment at;
    const uint8_t* bytes = nullptr;
    size_t n = 0;
    uint8_t code = 0;
    std::array<uint8_t, 4> prefixes{};
    uint16_t prefix5 = 0;
    uint16_t object = 0;
    uint16_t index = 0;
    uint8_t qualifier = 0;
    uint16_t count = 0;
    // A list request's numbers, laid out before the model is locked; only
    // when listTotal is at most kMaxListValues, and only list[0, listTotal).
    size_t listTotal = 0;
    std::array<ListItem, kMaxListValues> list;
};

// The data part of a reply, bounded by what the reply may carry.
class Answer {
public:
    explicit Answer(size_t maxData) : max_(maxData) {}

    void u8(uint32_t v) { put(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        u8(v);
        u8(v >> 8);
    }
    // Little-endian like u16. When fewer than four bytes of the buffer are left, the value goes
    // through put one byte at a time, so that overflow_ gets set. The subtraction cannot wrap,
    // since size_ does not pass the buffer's size.
    void u32(uint32_t v) {
        if (data_.size() - size_ >= 4) {  // the common case: room for all four
            for (int k = 0; k < 4; ++k) data_[size_ + k] = static_cast<uint8_t>(v >> (8 * k));
            size_ += 4;
            return;
        }
        u16(v);
        u16(v >> 16);
    }
    void bytes(const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) put(static_cast<const uint8_t*>(p)[i]);
    }
    void zeros(size_t n) {
        for (size_t i = 0; i < n; ++i) put(0);
    }
    // The first reason given is the one sent. Zero stands for "not refused", which works because
    // the Refusal values start at 1.
    void refuse(Refusal why) {
        if (refusal_ == 0) refusal_ = why;
    }
    // Drops whatever lies beyond `n` data bytes.
    void cut(size_t n) { size_ = std::min(size_, n); }

    size_t capacity() const { return max_; }
    bool fits() const { return !overflow_ && size_ <= max_; }
    // A refused or oversized answer reports no data, so a handler may refuse after it has already
    // put some values: they are dropped and the reply is the bare 9-byte header.
    size_t size() const { return refusal_ == 0 && fits() ? size_ : 0; }
    // A reason given by the handler outranks kAnswerTooLarge, which appears only when nothing was
    // refused but the data is too long.
    uint8_t refusal() const { return refusal_ != 0 ? refusal_ : fits() ? 0 : kAnswerTooLarge; }
    const uint8_t* data() const { return data_.data(); }

private:
    // An answer may be built longer than it may be sent (positions are built
    // whole, then cut); one that stays too long is refused.
    void put(uint8_t b) {
        if (size_ < data_.size()) {
            data_[size_++] = b;
        } else {
            // The byte is dropped, but the flag stays set even after a later cut. An answer meant
            // to be cut must therefore fit the 124-byte buffer while it is being built.
            overflow_ = true;
        }
    }

    std::array<uint8_t, kMaxReplySize> data_;  // bytes from size_ on are never read
    size_t size_ = 0;
    size_t max_;
    uint8_t refusal_ = 0;
    bool overflow_ = false;
};

// ---- the part program ------------------------------------------------------

struct Block {
    const char* text;
    uint8_t motionG;  // G code of group 1 in force
    uint16_t feed;    // mm/min, 0 in rapid
    int32_t end[3];   // X, Y, Z in micrometres
};

// Ends are absolute positions, and a block starts where the one before it ends. The first block
// follows the last, and both end at (10000, 10000, 50000), so the axes stand still during N10.
// Text, G code, feed and end are separate data: change them together, and keep the texts numbered
// in tens, as line_of computes 10, 20 and so on from the block's index.
constexpr Block kProgram[kProgramBlocks] = {
    {"N10 G00 X10. Y10. Z50.", 0, 0, {10000, 10000, 50000}},
    {"N20 G00 Z2.", 0, 0, {10000, 10000, 2000}},
    {"N30 G01 Z-3. F300", 1, 300, {10000, 10000, -3000}},
    {"N40 G01 X70. F1200", 1, 1200, {70000, 10000, -3000}},
    {"N50 G01 Y40.", 1, 1200, {70000, 40000, -3000}},
    {"N60 G02 X40. Y40. I-15. J0.", 2, 1200, {40000, 40000, -3000}},
    {"N70 G01 X10. Y10.", 1, 1200, {10000, 10000, -3000}},
    {"N80 G00 Z50.", 0, 0, {10000, 10000, 50000}},
};
constexpr char kAxisLetters[3] = {'X', 'Y', 'Z'};
constexpr int32_t kMachineOrigin[3] = {100000, 50000, -200000};
constexpr size_t kAxisSlots = 9;
constexpr uint32_t kProgramRepeats = 10;
constexpr uint32_t kMainProgram = 100;
constexpr uint32_t kSubProgram = 2000;

// Example: motion 60 gives 60 / 25 = 2, the block N30, and motion 200 gives 8 % 8 = 0, the first
// block again.
int block_of(const Moment& m) { return static_cast<int>((m.motion / kTicksPerBlock) % kProgramBlocks); }
// One pass takes 200 ticks, so motion 450 is in repetition 2. The count runs from 0 to 9 and then
// starts over.
uint32_t repetition_of(const Moment& m) { return (m.motion / (kTicksPerBlock * kProgramBlocks)) % kProgramRepeats; }
uint32_t line_of(const Moment& m) { return 10u * static_cast<uint32_t>(block_of(m) + 1); }

// Where the program moves an axis, before the controller's own shift.
int32_t program_position(const Moment& m, int axis) {
    const int b = block_of(m);
    // Adding kProgramBlocks before the subtraction takes effect keeps the index from going
    // negative for block 0, which then finds block 7.
    const int32_t from = kProgram[(b + kProgramBlocks - 1) % kProgramBlocks].end[axis];
    const int32_t to = kProgram[b].end[axis];
    const auto f = static_cast<int32_t>(m.motion % kTicksPerBlock);
    // Multiplying before dividing keeps the fraction. At motion 85 the block is 3 and f is 10, so
    // X is 10000 + 60000 * 10 / 25 = 34000. As f stops at 24, the end position itself is reached
    // on the first tick of the next block. The longest move, 60000 times 24, is far below the
    // int32_t limit.
    return from + (to - from) * f / kTicksPerBlock;
}

// The cap at kLastController keeps this in range: 999 * 1000000 plus the program's positions and
// the machine origin is still below the int32_t maximum of 2147483647.
int32_t controller_shift(const Moment& m) { return static_cast<int32_t>(m.controller) * kControllerShift; }
int32_t axis_position(const Moment& m, int axis) { return program_position(m, axis) + controller_shift(m); }
int32_t block_end(const Moment& m, int axis) { return kProgram[block_of(m)].end[axis] + controller_shift(m); }

// ---- request shapes ----------------------------------------------------------

enum class Prefixes { Standard, IsoRename, System };
enum class Shape {
    FixedOne,      // 20 bytes, count 1
    FixedCounted,  // 20 bytes, the caller's count
    FixedNoCount,  // 20 bytes, count 0
    FixedWide,     // 20 bytes, a 32-bit value at offsets 16 to 19
    List,          // 20 + 6 per entry
    Write,         // checked by the object itself
};

// Compares request offsets 5 to 8 and the 16-bit word at offset 9 with the one combination the
// object accepts. For object 2 this, with the qualifier, separates the L variables from the system
// words.
bool prefixes_match(const Request& r, Prefixes p) {
    switch (p) {
    case Prefixes::Standard: return r.prefixes == std::array<uint8_t, 4>{6, 1, 1, 22} && r.prefix5 == 1;
    case Prefixes::IsoRename: return r.prefixes == std::array<uint8_t, 4>{8, 0, 1, 22} && r.prefix5 == 1;
    case Prefixes::System: return r.prefixes == std::array<uint8_t, 4>{6, 0, 1, 21} && r.prefix5 == 0;
    }
    return false;
}

bool shape_matches(const Request& r, Shape shape) {
    const bool fixed = r.n == kFixedRead;
    // The size test comes first, so bytes 18 and 19 are read only when they exist.
    const bool tailZero = fixed && r.bytes[18] == 0 && r.bytes[19] == 0;
    switch (shape) {
    case Shape::FixedOne: return tailZero && r.count == 1;
    case Shape::FixedCounted: return tailZero;
    case Shape::FixedNoCount: return tailZero && r.count == 0;
    case Shape::FixedWide: return fixed;
    // The exact size makes later reads of the entries stay inside the request: the last entry ends
    // at 18 + 6 * count, two bytes before the end. With the largest count, 126, the request is 776
    // bytes.
    case Shape::List: return r.count <= kMaxListEntries && r.n == kFixedRead + 6u * r.count;
    // Nothing is checked here, so a write handler must compare r.n itself before it reads past the
    // 18 header bytes.
    case Shape::Write: return true;
    }
    return false;
}

struct ListEntry {
    uint16_t ref1, ref2, itemCount;
};
ListEntry list_entry(const Request& r, size_t k) {
    // Entries follow the header directly, so entry 0 starts at offset 18 and entry 1 at 24. The
    // caller keeps k below the request's count.
    const uint8_t* e = r.bytes + kHeader + 6 * k;
    return {get16(e), get16(e + 2), get16(e + 4)};
}

void record(SimState& s, Record rec) {
    // Dropping the oldest record first keeps the journal at kJournalLimit entries at most.
    if (s.journal.size() >= kJournalLimit) s.journal.pop_front();
    s.journal.push_back(std::move(rec));
    // The write handlers call this while sim_handle holds the state's mutex alone. A callback must
    // therefore not lock that mutex or call sim_handle on the same state, or it would wait for
    // itself. The reference points into the journal, so copy the record if it is needed after the
    // callback returns.
    if (s.onRecord) s.onRecord(s.journal.back());
}

std::string text_at(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// ---- reads -------------------------------------------------------------------

void equiv_address(SimState&, const Request& r, Answer& a) {
    // Thirteen consecutive words starting at a base for the index. Bases lie 0x20 apart, so the
    // words of different low index bytes do not overlap: index 2 gives 0x4040 to 0x404C. The
    // index's upper byte is ignored.
    for (uint32_t k = 0; k < 13; ++k) a.u16(0x4000u + (r.index & 0xFFu) * 0x20u + k);
}

void acc_modulation(SimState&, const Request&, Answer& a) { a.u8(kAccModulation); }

void angular_shift(SimState&, const Request&, Answer& a) {
    a.u8('A');
    a.u32(kAngularShift);
}

void mark(SimState&, const Request&, Answer& a) {
    for (size_t k = 0; k < kAxisSlots; ++k) a.u16(k < 3 ? 0x0003 : 0);
}

void mirror(SimState&, const Request&, Answer& a) { a.u8(kMirrorWord & 0xFF); }

// The one word that the controller sends most significant byte first.
void mirror2(SimState&, const Request&, Answer& a) {
    // Two u8 calls, as u16 would send the low byte first. The reply data is 0x01, 0x02, while
    // mirror sends just the 0x02.
    a.u8(kMirrorWord >> 8);
    a.u8(kMirrorWord & 0xFF);
}

void physical_axes(SimState&, const Request&, Answer& a) {
    for (size_t k = 0; k < kAxisSlots; ++k) a.u8(k < 3 ? k + 1 : 0);
}

void axes_data3(SimState&, const Request&, Answer& a) { a.u16(kAxesData3); }

void current_line(SimState& s, const Request& r, Answer& a) {
    // Once a block has been written, its three numbers replace those of the running program here
    // and in current_block. Nothing in the handlers clears it, so it stays until another block is
    // written, while positions keep following the motion.
    if (s.writtenBlock) {
        a.u32(s.writtenBlock->longValue);
        a.u16(s.writtenBlock->firstWord);
        a.u16(s.writtenBlock->secondWord);
    } else {
        a.u32(line_of(r.at));
        a.u16(static_cast<uint32_t>(block_of(r.at)));
        a.u16(repetition_of(r.at));
    }
}

void current_block(SimState& s, const Request& r, Answer& a) {
    if (s.writtenBlock) {
        a.u16(s.writtenBlock->firstWord);
        a.u8(s.writtenBlock->secondWord & 0xFF);
        // The length fits one byte and the answer fits the reply, because write_block accepts at
        // most 1 + 90 characters, which gives 95 data bytes.
        a.u8(s.writtenBlock->text.size());
        a.bytes(s.writtenBlock->text.data(), s.writtenBlock->text.size());
    } else {
        const char* text = kProgram[block_of(r.at)].text;
        a.u16(static_cast<uint32_t>(block_of(r.at)));
        a.u8(0);
        a.u8(std::strlen(text));
        a.bytes(text, std::strlen(text));
    }
}

void comment(SimState&, const Request& r, Answer& a) {
    // The selector covers offsets 16 to 19, so its lower half is the same two bytes that r.count
    // holds. This is why the object uses FixedWide, whose tail need not be zero.
    const uint32_t selector = get32(r.bytes + 16);
    if (r.index != 0) return a.refuse(kMalformed);
    if (selector >= std::size(kComments)) return a.refuse(kNoSuchInstance);
    const size_t n = std::strlen(kComments[selector]);
    a.u8(n);
    a.bytes(kComments[selector], n);
}

// Entries of a counted read: as many as asked, as the controller has and as
// fit whole into the reply.
template <class Put>
void counted_entries(const Request& r, Answer& a, size_t entries, size_t groupSize, Put&& put) {
    // groupSize must be the exact number of bytes that put writes per entry. For the program tree,
    // 115 / 39 is 2, so a request for five entries gets two. A count of 0 gives an empty reply
    // without a refusal.
    const size_t n = std::min({static_cast<size_t>(r.count), entries, a.capacity() / groupSize});
    for (size_t i = 0; i < n; ++i) put(i);
}

void program_loop(SimState&, const Request& r, Answer& a) {
    counted_entries(r, a, 8, 2, [&](size_t i) {
        a.u8(i == 0 ? 1 : 0);
        // Repetitions left, the current one included: 10 in the first pass, 1 in the last.
        a.u8(i == 0 ? kProgramRepeats - repetition_of(r.at) : 0);
    });
}

void program_tree(SimState&, const Request& r, Answer& a) {
    // 39 bytes per entry: a 32-bit program number, a 16-bit line, one level byte and eight 32-bit
    // values.
    counted_entries(r, a, 2, 39, [&](size_t i) {
        a.u32(i == 0 ? kMainProgram : kSubProgram);
        a.u16(i == 0 ? 35 : line_of(r.at));
        a.u8(i);
        // The main program's eight values are zero. The subprogram's first is the repetition, and
        // the other seven are 100 to 700.
        for (uint32_t k = 0; k < 8; ++k) a.u32(i == 0 ? 0 : k == 0 ? repetition_of(r.at) : k * 100);
    });
}

void function_g(SimState&, const Request& r, Answer& a) {
    // Only the first code follows the motion; it comes from the block in force. The other nine are
    // constant.
    const uint32_t codes[] = {kProgram[block_of(r.at)].motionG, 17, 90, 40, 94, 21, 80, 49, 54, 64};
    counted_entries(r, a, std::size(codes), 9, [&](size_t i) {
        a.u32(i + 1);
        a.u32(codes[i]);
        a.u8(1);
    });
}

void function_m(SimState&, const Request& r, Answer& a) {
    // Uses the program's own position, not axis_position: the shift of controller 1 already lifts
    // Z by 1000000, so the test would fail throughout the program. In the first pass M8 is
    // reported from motion 61, where Z is -200, to motion 176, where it is -880.
    const bool belowZero = program_position(r.at, 2) < 0;
    const uint32_t codes[] = {3, belowZero ? 8u : 9u, 48, 99};
    counted_entries(r, a, std::size(codes), 12, [&](size_t i) {
        a.u32(i + 1);
        a.u32(codes[i]);
        a.u16(i == 0 ? 1 : 0);  // the spindle of M3
        a.u16(0);
    });
}

void tagged_axes(const Moment& m, Answer& a, size_t slots, bool endOfBlock) {
    for (size_t k = 0; k < slots; ++k) {
        if (k < 3) {
            a.u8(kAxisLetters[k]);
            const int axis = static_cast<int>(k);
            // The cast keeps the two's complement bits of a negative position, so the receiver
            // gets the signed value back by reading the four bytes as int32_t.
            a.u32(static_cast<uint32_t>(endOfBlock ? block_end(m, axis) : axis_position(m, axis)));
        } else {
            a.u8(0);
            a.u32(0);
        }
    }
}

void end_block(SimState&, const Request& r, Answer& a) { tagged_axes(r.at, a, kAxisSlots, true); }

void circle(SimState&, const Request&, Answer& a) {
    // The centre offset and radius of N60, I-15 J0, in micrometres. They are sent whichever block
    // is running.
    const std::pair<char, int32_t> values[] = {{'I', -15000}, {'J', 0}, {'K', 0}, {'R', 15000}};
    for (auto [tag, v] : values) {
        a.u8(tag);
        a.u32(static_cast<uint32_t>(v));
    }
}

void tool_direction(SimState&, const Request&, Answer& a) {
    const std::pair<char, int32_t> values[] = {{'I', 0}, {'J', 0}, {'K', 1000000}};
    for (auto [tag, v] : values) {
        a.u8(tag);
        a.u32(static_cast<uint32_t>(v));
    }
}

void spindle(SimState& s, const Request& r, Answer& a) {
    if (r.index > 1) return a.refuse(kNoSuchInstance);
    const bool turning = r.index == 0;
    const uint32_t commanded = turning ? kSpindleSpeed + s.controller * kSpindleStep : 0;
    // The remainder runs from 0 to 6, so the actual speed lies from 3 below to 3 above the
    // commanded one. On controller 7 at motion 12 it is 12070 - 3 + 5 = 12072. On hold the motion
    // stands still, and so does this value.
    const uint32_t actual = turning ? commanded - 3 + r.at.motion % 7 : 0;
    const std::pair<char, uint32_t> values[] = {{'S', commanded}, {'N', actual}, {'M', turning ? 3u : 5u}, {'%', 100}};
    for (auto [tag, v] : values) {
        a.u8(tag);
        a.u32(v);
    }
}

// OP (17) in program coordinates, OM (18) in machine coordinates: nine
// entries of 13 bytes are 117 data bytes, so the reply carries the first 115.
void positions(SimState&, const Request& r, Answer& a) {
    const bool machine = r.object == 18;
    const Block& block = kProgram[block_of(r.at)];
    for (size_t k = 0; k < kAxisSlots; ++k) {
        if (k < 3) {
            const int axis = static_cast<int>(k);
            const int32_t origin = machine ? kMachineOrigin[k] : 0;
            a.u8(kAxisLetters[k]);
            // The machine origin is added to the position and to the block end alike, so the
            // distance left to go is the same in both coordinate systems.
            a.u32(static_cast<uint32_t>(axis_position(r.at, axis) + origin));
            a.u32(static_cast<uint32_t>(block_end(r.at, axis) + origin));
            a.u32(block.feed);
        } else {
            a.u8(0);
            a.zeros(12);
        }
    }
    // Without this cut the 117 bytes would fail fits() and the reply would become a
    // kAnswerTooLarge refusal. The buffer holds 124, so building the whole answer first does not
    // set overflow_.
    a.cut(a.capacity());
}

void cn_name(SimState& s, const Request& r, Answer& a) {
    if (r.index != 1) return a.refuse(kMalformed);
    a.u8(s.name.size());
    a.bytes(s.name.data(), s.name.size());
    // Pads the name field to eight bytes. The subtraction needs a name of at most kMaxName
    // characters, or it wraps to a huge count. controller_name and cnc_rename keep to that, and
    // code that sets SimState::name directly must do so too.
    a.zeros(kMaxName - s.name.size());
}

void cnc_system(SimState&, const Request& r, Answer& a) {
    if (r.index != 0) return a.refuse(kMalformed);
    a.u16(0);
    a.u16(std::size(kSystemWords));
    for (uint16_t w : kSystemWords) a.u16(w);
}

// Lays out the numbers of a list request's entries.
void decode_list(Request& r) {
    // One pass: the numbers are laid out while they fit, the total counted on.
    const uint8_t* entries = r.bytes + kHeader;
    size_t total = 0;
    for (size_t k = 0; k < r.count; ++k) {
        const uint16_t itemCount = get16(entries + 6 * k + 4);
        if (itemCount == 0) continue;
        // The total grows even for an entry that is not laid out, so after one that does not fit
        // no later entry is stored either. With counts 20, 10 and 3 only the first 20 numbers are
        // stored and the total ends at 33, which tells the handlers to refuse.
        if (total + itemCount <= kMaxListValues) {
            const ListEntry e = list_entry(r, k);
            for (uint32_t j = 0; j < itemCount; ++j) r.list[total + j] = {e.ref1, e.ref2 + j, j};
        }
        total += itemCount;
    }
    r.listTotal = total;
}

// Values of a list request's numbers. `value` answers one number or refuses it.
template <class Value>
void list_values(const Request& r, Answer& a, Value&& value) {
    // This test must come before the loop, since a total above kMaxListValues means that the list
    // was not filled to its end. A total of 0 passes and gives an empty, successful reply.
    if (r.listTotal > kMaxListValues) return a.refuse(kAnswerTooLarge);
    for (size_t k = 0; k < r.listTotal; ++k) {
        const ListItem& e = r.list[k];
        std::optional<uint32_t> v = e.number <= 0xFFFF ? value(e.ref1, static_cast<uint16_t>(e.number)) : std::nullopt;
        // One bad number refuses the whole request; the values already put are not sent.
        if (!v) return a.refuse(kNoSuchInstance);
        a.u32(*v);
    }
}

constexpr uint16_t kWritableFamilies = 8;    // E parameters of ref1 0 to 7
constexpr uint16_t kParameterFamilies = 16;  // 8 to 15: read-only machine parameters

void e_parameters(SimState& s, const Request& r, Answer& a) {
    list_values(r, a, [&](uint16_t ref1, uint16_t ref2) -> std::optional<uint32_t> {
        if (ref1 >= kParameterFamilies) return std::nullopt;
        // Read-only families ignore the request's index, while a written value below is found only
        // under the index it was written with.
        if (ref1 >= kWritableFamilies) return initial_e_parameter(s.controller, ref1, ref2);
        return s.eParameters.find(r.index, ref1, ref2).value_or(initial_e_parameter(s.controller, ref1, ref2));
    });
}

// L0 counts the motion, L1 is the block, L2 the repetition, the rest hold 0.
void l_variables(SimState&, const Request& r, Answer& a) {
    list_values(r, a, [&](uint16_t ref1, uint16_t ref2) -> std::optional<uint32_t> {
        if (ref1 != 0 || ref2 >= 256) return std::nullopt;
        switch (ref2) {
        case 0: return r.at.motion;
        case 1: return static_cast<uint32_t>(block_of(r.at));
        case 2: return repetition_of(r.at);
        default: return 0u;
        }
    });
}

// Duplicated axes: each entry couples master axis ref1 with itemCount slave
// axes from ref2 on. The reply always carries all eight records.
void dupl_axes(SimState&, const Request& r, Answer& a) {
    constexpr size_t kRecords = 8;
    // The limit is eight records here, not kMaxListValues. decode_list has stored the numbers in
    // full whenever this test passes.
    if (r.listTotal > kRecords) return a.refuse(kAnswerTooLarge);
    for (size_t k = 0; k < r.listTotal; ++k) {
        const ListItem& e = r.list[k];
        // Master axes 1 to 3 map to X, Y and Z. Another number is not refused; its record carries
        // position 0.
        const int master = e.ref1 >= 1 && e.ref1 <= 3 ? e.ref1 - 1 : -1;
        a.u8(e.ref1);
        a.u8(e.number);
        a.u32(1000000);       // ratio 1.000000
        a.u32(e.item * 500);  // offset in micrometres
        a.u32(master >= 0 ? static_cast<uint32_t>(axis_position(r.at, master)) : 0);
    }
    // One record is 1 + 1 + 4 + 4 + 4 = 14 bytes. Zero records fill the reply up to 8 * 14 = 112
    // bytes, exactly kDuplData.
    a.zeros((kRecords - r.listTotal) * 14);
}

// ---- writes ------------------------------------------------------------------

void e_write(SimState& s, const Request& r, Answer& a) {
    // The layout is ref1 at 18, ref2 at 20, an item count of 1 at 22 and the value at 24. The size
    // is tested first, so that offset 22 is not read from a shorter request.
    if (r.n != 28 || r.count != 1 || get16(r.bytes + 22) != 1) return a.refuse(kMalformed);
    const uint16_t ref1 = get16(r.bytes + 18);
    const uint16_t ref2 = get16(r.bytes + 20);
    if (ref1 >= kParameterFamilies) return a.refuse(kNoSuchInstance);
    if (ref1 >= kWritableFamilies) return a.refuse(kWriteRefused);
    if (!s.eParameters.store(r.index, ref1, ref2, get32(r.bytes + 24))) a.refuse(kWriteRefused);
}

void dial(SimState& s, const Request& r, Answer& a) {
    const bool second = r.object == 29;
    if (r.index != (second ? 0xFFFF : 0) || r.count > kMaxText || r.n != kHeader + r.count) {
        return a.refuse(kMalformed);
    }
    const std::string text = text_at(r.bytes + kHeader, r.count);
    // The text must match exactly. sim_handle has fixed this request's tick before the handler
    // runs, so the HOLD request still advances the motion, and after it the CYCLE request does
    // not: the change shows from the next request on.
    if (!second && text == "HOLD") s.running = false;
    if (!second && text == "CYCLE") s.running = true;
    record(s, {second ? Record::Kind::Dial2 : Record::Kind::Dial, r.index, 0, 0, 0, text});
}

void iso_rename(SimState& s, const Request& r, Answer& a) {
    // The size test guards the read of the length byte at offset 26; the next check then demands
    // that the text ends exactly with the request. This rename is only recorded and leaves
    // SimState::name as it is.
    if (r.index != 0 || r.n < 27) return a.refuse(kMalformed);
    const size_t n = r.bytes[26];
    if (n > kMaxText || r.n != 27 + n) return a.refuse(kMalformed);
    record(s, {Record::Kind::IsoRename, r.index, r.count, get32(r.bytes + 18), get32(r.bytes + 22),
               text_at(r.bytes + 27, n)});
}

void cnc_rename(SimState& s, const Request& r, Answer& a) {
    if (r.index != 0 || r.count != 0 || r.n < 19) return a.refuse(kMalformed);
    const size_t n = r.bytes[18];
    if (r.n != 19 + n) return a.refuse(kMalformed);
    // A length that agrees with the request but is 0 or above 8 is a bad value, not a bad layout,
    // hence the different refusal. It also keeps the name within what cn_name can pad.
    if (n == 0 || n > kMaxName) return a.refuse(kWriteRefused);
    s.name = text_at(r.bytes + 19, n);
    record(s, {Record::Kind::CncRename, r.index, 0, 0, 0, s.name});
}

void write_block(SimState& s, const Request& r, Answer& a) {
    // The request has a fixed size of 118: 28 bytes up to the text's rest and 90 for that rest,
    // however much of it is used. Bytes beyond the stated length are not looked at.
    if (r.index != 0 || r.n != kBlockRequest || get16(r.bytes + 24) != 0) return a.refuse(kMalformed);
    const size_t rest = r.bytes[27];
    if (rest > kBlockRestText) return a.refuse(kMalformed);
    if (r.bytes[26] == 0) return a.refuse(kWriteRefused);
    // The block's text: its first character, then the rest after the count.
    std::string text = text_at(r.bytes + 26, 1);
    text.append(reinterpret_cast<const char*>(r.bytes + 28), rest);
    WrittenBlock block{get32(r.bytes + 16), get16(r.bytes + 20), get16(r.bytes + 22), std::move(text)};
    // Recorded before the move below, which takes the text out of `block`.
    record(s, {Record::Kind::Block, r.index, block.longValue, block.firstWord, block.secondWord, block.text});
    s.writtenBlock = std::move(block);
}

// ---- dispatch ----------------------------------------------------------------

using Handler = void (*)(SimState&, const Request&, Answer&);

struct Entry {
    uint8_t code;
    uint16_t object;
    uint8_t qualifier;
    Prefixes prefixes;
    Shape shape;
    // Limit of the reply's data bytes. It is 0 for writes, so a write handler that put even one
    // byte would turn its own reply into a kAnswerTooLarge refusal.
    size_t maxData;
    Handler handle;
};

constexpr size_t kData = kMaxReplySize - kReplyHeader;  // 115
constexpr size_t kDuplData = 121 - kReplyHeader;        // 112
// Entries with the same request code and object must stay side by side, as the two reads of object
// 2 do, because find_object stops at the first entry of another pair. A new object needs only a
// line here; kFirst is built from the table.
constexpr Entry kObjects[] = {
    {kRead, 1, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, equiv_address},
    {kRead, 2, 1, Prefixes::Standard, Shape::List, kData, l_variables},
    {kRead, 2, 0xFF, Prefixes::System, Shape::FixedOne, kData, cnc_system},
    {kRead, 3, 0xFF, Prefixes::Standard, Shape::FixedCounted, kData, program_loop},
    {kRead, 4, 0xFF, Prefixes::Standard, Shape::FixedCounted, kData, program_tree},
    {kRead, 5, 0xFF, Prefixes::Standard, Shape::FixedCounted, kData, function_g},
    {kRead, 6, 0xFF, Prefixes::Standard, Shape::FixedCounted, kData, function_m},
    {kRead, 7, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, end_block},
    {kRead, 8, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, circle},
    {kRead, 9, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, tool_direction},
    {kRead, 10, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, spindle},
    {kRead, 11, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, acc_modulation},
    {kRead, 12, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, angular_shift},
    {kRead, 13, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, mark},
    {kRead, 14, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, mirror},
    {kRead, 15, 1, Prefixes::Standard, Shape::List, kData, e_parameters},
    {kRead, 17, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, positions},
    {kRead, 18, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, positions},
    {kRead, 19, 1, Prefixes::Standard, Shape::List, kDuplData, dupl_axes},
    {kRead, 24, 2, Prefixes::Standard, Shape::FixedNoCount, kData, cn_name},
    {kRead, 25, 2, Prefixes::Standard, Shape::FixedCounted, kData, current_block},
    {kRead, 26, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, physical_axes},
    {kRead, 28, 3, Prefixes::Standard, Shape::FixedWide, kData, comment},
    {kRead, 34, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, axes_data3},
    {kRead, 35, 0xFF, Prefixes::Standard, Shape::FixedOne, kData, mirror2},
    {kRead, 36, 0xFF, Prefixes::Standard, Shape::FixedCounted, kData, current_line},
    {kWrite, 15, 1, Prefixes::Standard, Shape::Write, 0, e_write},
    {kWrite, 20, 0xFF, Prefixes::Standard, Shape::Write, 0, dial},
    {kWrite, 24, 2, Prefixes::Standard, Shape::Write, 0, cnc_rename},
    {kWrite, 27, 2, Prefixes::IsoRename, Shape::Write, 0, iso_rename},
    {kWrite, 29, 0xFF, Prefixes::Standard, Shape::Write, 0, dial},
    {kWrite, 37, 0x80, Prefixes::Standard, Shape::Write, 0, write_block},
};

// The object that answers `r`, or nullptr with the refusal.
// Where the entries of each request code and object code begin in
// kObjects (those of one pair lie side by side), so that a request looks at
// its own entries only.
constexpr uint16_t kObjectCodes = 64;
constexpr uint8_t kNoEntry = 0xFF;
struct FirstEntries {
    uint8_t read[kObjectCodes], write[kObjectCodes];
};
constexpr FirstEntries kFirst = [] {
    FirstEntries f{};
    // Zero is a valid index into kObjects, so empty places must be marked with kNoEntry before the
    // table is filled.
    for (auto& k : f.read) k = kNoEntry;
    for (auto& k : f.write) k = kNoEntry;
    // Walking backwards lets the lowest index win. Object 2 has reads at indices 1 and 2; 2 is
    // stored first and then replaced by 1, where the search must begin.
    for (size_t k = std::size(kObjects); k-- > 0;) {
        (kObjects[k].code == kRead ? f.read : f.write)[kObjects[k].object] = static_cast<uint8_t>(k);
    }
    return f;
}();
static_assert(std::size(kObjects) < kNoEntry);
static_assert([] {
    for (const Entry& e : kObjects) {
        if (e.object >= kObjectCodes) return false;
    }
    for (size_t k = 0; k < std::size(kObjects); ++k) {  // one pair's entries side by side
        // Starts at k + 2 because a direct neighbour cannot be separated. If entry j has the pair
        // of entry k, the entry just before j must have it too; a gap fails the build.
        for (size_t j = k + 2; j < std::size(kObjects); ++j) {
            const bool same = kObjects[j].code == kObjects[k].code && kObjects[j].object == kObjects[k].object;
            const bool between =
                kObjects[j - 1].code == kObjects[k].code && kObjects[j - 1].object == kObjects[k].object;
            if (same && !between) return false;
        }
    }
    return true;
}());

const Entry* find_object(const Request& r, Refusal& refusal) {
    // The reason is set ahead of the test it belongs to: an object without entries is unknown,
    // while one whose entries all fail to match is malformed. It stays set on success too, so it
    // means something only when nullptr is returned.
    refusal = kUnknownObject;
    if (r.object >= kObjectCodes) return nullptr;
    const uint8_t first = (r.code == kRead ? kFirst.read : kFirst.write)[r.object];
    if (first == kNoEntry) return nullptr;
    refusal = kMalformed;
    for (size_t k = first; k < std::size(kObjects) && kObjects[k].code == r.code && kObjects[k].object == r.object;
         ++k) {
        const Entry& e = kObjects[k];
        if (e.qualifier == r.qualifier && prefixes_match(r, e.prefixes) && shape_matches(r, e.shape)) return &e;
    }
    return nullptr;
}

size_t emit(uint8_t replyCode, const Answer& a, uint8_t* reply, size_t room) {
    const size_t size = kReplyHeader + a.size();
    // Tested before the first byte is written. The handler has already run by then, so a write has
    // taken effect and the motion has advanced even when 0 is returned.
    if (room < size) return 0;
    std::memset(reply, 0, kReplyHeader);
    // The length field leaves out the first four bytes: a bare header of 9 gives 5, a full reply
    // of 124 gives 120. In a request the field holds the whole size instead.
    const size_t length = size - 4;
    reply[2] = static_cast<uint8_t>(length);
    reply[3] = static_cast<uint8_t>(length >> 8);
    reply[4] = replyCode;
    if (a.refusal() != 0) {
        reply[6] = kRefusalClass;
        reply[8] = a.refusal();
    }
    if (a.size() != 0) std::memcpy(reply + kReplyHeader, a.data(), a.size());
    return size;
}

}  // namespace

std::string controller_name(unsigned controller) {
    if (controller == 0) return kInitialName;
    char name[kMaxName + 1];
    // Capping at 999 keeps the number to three digits, so five letters, three digits and the
    // terminator fill the nine bytes exactly.
    std::snprintf(name, sizeof name, "OLMIX%03u", std::min(controller, kLastController));
    return name;
}

uint32_t initial_e_parameter(unsigned controller, uint16_t ref1, uint16_t ref2) {
    if (controller == 0 && ref1 < kWritableFamilies) return 0;
    // The fields do not overlap for the families in use: ref2 takes bits 0 to 15, a ref1 below 16
    // takes bits 16 to 19, and the controller starts at bit 20. Controller 7 with ref1 9 and ref2
    // 5 gives 0x00790005.
    return (static_cast<uint32_t>(controller) << 20) | (static_cast<uint32_t>(ref1) << 16) | ref2;
}

namespace {
uint64_t parameter_key(uint16_t index, uint16_t ref1, uint16_t ref2) {
    // Each part has 16 bits of its own, so different triples give different keys, sorted by index,
    // then ref1, then ref2. Example: (1, 2, 3) becomes 0x100020003.
    return (static_cast<uint64_t>(index) << 32) | (static_cast<uint64_t>(ref1) << 16) | ref2;
}
}  // namespace

std::optional<uint32_t> EParameterStore::find_stored(uint16_t index, uint16_t ref1, uint16_t ref2) const {
    const uint64_t key = parameter_key(index, ref1, ref2);
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), key, [](const Entry& e, uint64_t k) { return e.key < k; });
    // lower_bound gives the first key that is not smaller, which may be a larger one or the end,
    // so equality still has to be tested.
    if (it == entries_.end() || it->key != key) return std::nullopt;
    return it->value;
}

bool EParameterStore::store(uint16_t index, uint16_t ref1, uint16_t ref2, uint32_t value) {
    const uint64_t key = parameter_key(index, ref1, ref2);
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), key, [](const Entry& e, uint64_t k) { return e.key < k; });
    // Looked for before the limit is tested, so that a parameter already stored can be changed
    // even when the store is full.
    if (it != entries_.end() && it->key == key) {
        it->value = value;
        return true;
    }
    if (entries_.size() >= kEParameterLimit) return false;
    // Inserting at the position found keeps the array sorted, which both binary searches depend
    // on. Entry is here the store's own nested type, not the dispatch table's.
    entries_.insert(it, Entry{key, value});
    return true;
}

// `controller` is declared before `name` in SimState and so is initialised first; the name is then
// made from the capped number. Swapping the two declarations would break this.
SimState::SimState(unsigned number)
    : controller(std::min(number, kLastController)), name(controller_name(controller)) {}

size_t sim_handle(SimState& state, const uint8_t* request, size_t n, uint8_t* reply, size_t room) {
    // Everything the request says is read before the model is locked.
    uint8_t replyCode = kUnintelligibleReplyCode;
    Request r;
    const Entry* object = nullptr;
    Refusal refusal = kMalformed;
    // The size is tested first, so offset 4 is read only when it exists.
    if (n < 5 || (request[4] != kRead && request[4] != kWrite)) {
        // unintelligible
    } else if (replyCode = static_cast<uint8_t>(request[4] + kReplyCodeDistance);
               n < kHeader || get16(request) != 0 || get16(request + 2) != n) {
        // malformed
    } else {
        r.bytes = request;
        r.n = n;
        r.code = request[4];
        r.prefixes = {request[5], request[6], request[7], request[8]};
        r.prefix5 = get16(request + 9);
        r.object = get16(request + 11);
        r.index = get16(request + 13);
        r.qualifier = request[15];
        r.count = get16(request + 16);
        object = find_object(r, refusal);
        if (object && object->shape == Shape::List) decode_list(r);
    }
    Answer a(object ? object->maxData : 0);
    if (!object) a.refuse(refusal);
    // Refused and unintelligible requests count too, and below they advance the motion like
    // others.
    state.requests.fetch_add(1, std::memory_order_relaxed);
    r.at.controller = state.controller;
    // fetch_add returns the value before the addition, so adding 1 gives the tick this request
    // caused. Requests running at the same time get different ticks, and the handlers use this
    // copy in r.at instead of reading state.motion again.
    r.at.motion = state.running.load(std::memory_order_relaxed)
                      ? state.motion.fetch_add(1, std::memory_order_relaxed) + 1
                      : state.motion.load(std::memory_order_relaxed);
    // Reads of one state go on side by side; a write goes alone.
    if (object && r.code == kWrite) {
        // The lock ends with this block. The answer is a local copy, so emit can run without
        // holding the state.
        std::lock_guard lock(state.mutex);
        object->handle(state, r, a);
    } else if (object) {
        std::shared_lock lock(state.mutex);
        object->handle(state, r, a);
    }
    return emit(replyCode, a, reply, room);
}

std::string describe(const Record& record) {
    std::string text;
    // The unsigned type matters: a signed char of 0x80 or more would be negative and print as
    // eight hex digits instead of two.
    for (unsigned char c : record.text) {
        // The quote and the backslash are escaped as well, because the text is put between quotes
        // below and the escapes themselves begin with a backslash.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            // Backslash, x, two digits and the terminator: a line feed becomes \x0a.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            text += esc;
        }
    }
    char head[96];
    switch (record.kind) {
    case Record::Kind::Dial: std::snprintf(head, sizeof head, "dial object=20 index=%u", record.objectIndex); break;
    case Record::Kind::Dial2: std::snprintf(head, sizeof head, "dial object=29 index=%u", record.objectIndex); break;
    case Record::Kind::IsoRename:
        std::snprintf(head, sizeof head, "iso-rename count=%u first=%u second=%u", record.countValue, record.firstValue,
                      record.secondValue);
        break;
    case Record::Kind::CncRename: std::snprintf(head, sizeof head, "cnc-rename"); break;
    case Record::Kind::Block:
        std::snprintf(head, sizeof head, "block long=%u first=%u second=%u", record.countValue, record.firstValue,
                      record.secondValue);
        break;
    }
    std::string line = head;
    line.append(" text=\"").append(text).push_back('"');
    return line;
}

}  // namespace olmixsim
