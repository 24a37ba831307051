// SPDX-License-Identifier: MIT
// The simulated controller: a model of one CNC controller and the function
// that answers one request message with one reply message.
//
// The model, as a host application sees it:
// - A part program of eight blocks runs in a loop on three axes (X, Y, Z).
//   While it runs, every request advances the motion by one tick; a block
//   lasts 25 ticks. Positions, end of block, current line and block, G and M
//   functions, loops, tree, L0 and the spindle speed follow the motion.
// - Text command "HOLD" (object 20) holds the program, "CYCLE" resumes it.
// - E parameters (object 15) of families ref1 0 to 7 are writable and read
//   back; families 8 to 15 are read-only machine parameters.
// - The name (object 24) written by a rename is read back.
// - A written block (object 37) becomes the current block and current line.
// - Text commands, renames and written blocks are recorded in `journal`.
//
// Controllers: one process may hold several, each a SimState of its own
// number. Number 0 is the model described here and below. Number N, from 1
// to kLastController, is a distinct machine whose values no other number
// gives:
// - its name (object 24) is "OLMIX" and N in three digits ("OLMIX007");
// - every position it reports (objects 7, 17, 18 and the master axis of 19)
//   is shifted by N * kControllerShift micrometres on each axis, so values
//   of two controllers lie at least 700 mm apart;
// - its commanded spindle speed (object 10, spindle 0) is kSpindleSpeed +
//   N * kSpindleStep, the actual speed within 3 of it;
// - an E parameter (ref1, ref2) that was never written reads
//   initial_e_parameter(N, ref1, ref2): (N << 20) | (ref1 << 16) | ref2 on
//   controller N; on controller 0 the writable families read 0 and the
//   read-only ones (ref1 << 16) | ref2.
//
// E parameters: at most kEParameterLimit distinct ones (index, ref1, ref2)
// hold a written value; a write to one more is refused (kWriteRefused),
// a write to one that holds a value always succeeds.
//
// Replies are shaped to what the controller's callers can take: at most 124
// bytes, 121 for the duplicated axes (object 19) and exactly the 9 header
// bytes for every write. So a program tree reply carries as many whole
// entries as fit in 115 data bytes (2), and a position reply (objects 17, 18)
// the first 115 data bytes of its nine entries, cut inside the ninth.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace olmixsim {

// A refusing reply carries statusHigh kRefusalClass and one of these in
// statusLow, so both the byte status and the pair status are non-zero.
inline constexpr uint8_t kRefusalClass = 0x01;
enum Refusal : uint8_t {
    kMalformed = 1,       // the request is not laid out as its object wants
    kUnknownObject = 2,   // no such object for this request code
    kNoSuchInstance = 3,  // index, reference or selector names nothing
    kWriteRefused = 4,    // read-only or unacceptable value
    kAnswerTooLarge = 5,  // the answer would not fit in one reply
};

// Reply code of a request whose request code is neither read nor write.
inline constexpr uint8_t kUnintelligibleReplyCode = 0x60;

// Largest reply of any request, and so the room sim_handle needs.
inline constexpr size_t kMaxReplySize = 124;

// What the model holds at start.
inline constexpr char kInitialName[] = "OLMIXSIM";
inline constexpr uint16_t kSystemWords[] = {0x0102, 3, 2, 1, 0x00A5, 8};
inline constexpr const char* kComments[] = {"(SIMULATED PART - POCKET 60 X 30)", "(TOOL T1 D10 END MILL)",
                                            "(WORK OFFSET G54)"};
inline constexpr uint16_t kMirrorWord = 0x0102;    // axes 2 (Y) and 9 mirrored
inline constexpr uint16_t kAxesData3 = 0x0307;     // three axes, mask 7
inline constexpr uint8_t kAccModulation = 100;     // percent
inline constexpr uint32_t kAngularShift = 150000;  // 15.0000 degrees, tag 'A'
inline constexpr int kTicksPerBlock = 25;
inline constexpr int kProgramBlocks = 8;
inline constexpr size_t kJournalLimit = 1000;

inline constexpr unsigned kLastController = 999;
inline constexpr int32_t kControllerShift = 1000000;  // 1 m per controller number
inline constexpr uint32_t kSpindleSpeed = 12000;      // rpm of controller 0
inline constexpr uint32_t kSpindleStep = 10;          // rpm per controller number
inline constexpr size_t kEParameterLimit = 4096;

// The name controller `controller` starts with.
std::string controller_name(unsigned controller);
// What an E parameter that was never written reads on `controller`.
uint32_t initial_e_parameter(unsigned controller, uint16_t ref1, uint16_t ref2);

struct Record {
    enum class Kind { Dial, Dial2, IsoRename, CncRename, Block } kind;
    uint16_t objectIndex = 0;
    uint32_t countValue = 0;   // ISO rename's count; block's long value
    uint32_t firstValue = 0;   // ISO rename's first value; block's first word
    uint32_t secondValue = 0;  // ISO rename's second value; block's second word
    std::string text;
};

struct WrittenBlock {
    uint32_t longValue;
    uint16_t firstWord;
    uint16_t secondWord;
    std::string text;
};

// Written E parameters, (index, ref1, ref2) to value, in one sorted array of
// at most kEParameterLimit entries.
class EParameterStore {
public:
    std::optional<uint32_t> find(uint16_t index, uint16_t ref1, uint16_t ref2) const {
        if (entries_.empty()) return std::nullopt;  // most reads, and in one call
        return find_stored(index, ref1, ref2);
    }
    // False, and nothing stored, when the parameter holds no value and the
    // store is full.
    bool store(uint16_t index, uint16_t ref1, uint16_t ref2, uint32_t value);
    size_t size() const { return entries_.size(); }

private:
    std::optional<uint32_t> find_stored(uint16_t index, uint16_t ref1, uint16_t ref2) const;
    struct Entry {
        uint64_t key;
        uint32_t value;
    };
    std::vector<Entry> entries_;
};

// sim_handle may be called from several threads at once on one state: a
// read holds `mutex` shared while it reads the state, a write holds it alone
// while it changes it; `requests`, `motion` and `running` need no lock.
// Whoever reads the rest of the state itself while sim_handle may run holds
// `mutex`, shared at least; whoever changes it holds it alone.
struct SimState {
    // `controller` from 0 to kLastController; a larger number is taken as
    // kLastController.
    explicit SimState(unsigned controller = 0);

    unsigned controller;
    std::shared_mutex mutex;
    std::atomic<uint32_t> requests{0};  // requests answered
    std::atomic<uint32_t> motion{0};    // ticks of program motion
    std::atomic<bool> running{true};
    std::string name;
    EParameterStore eParameters;
    std::optional<WrittenBlock> writtenBlock;
    std::deque<Record> journal;  // the latest kJournalLimit records
    // Called with every new record, e.g. to print it.
    std::function<void(const Record&)> onRecord;
};

// Answers the request of `n` bytes with a whole reply message written to
// `reply` (offsets 0 and 1, the receiver's capacity field, hold 0) and
// returns its size, 4 plus its `length` field. Writes nothing and returns 0
// when `room` is below the reply's size. Any bytes are a valid input.
size_t sim_handle(SimState& state, const uint8_t* request, size_t n, uint8_t* reply, size_t room);

// One line that tells what a record holds, non-printable bytes escaped.
std::string describe(const Record& record);

}  // namespace olmixsim
