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
// Replies are shaped to what the controller's callers can take: at most 124
// bytes, 121 for the duplicated axes (object 19) and exactly the 9 header
// bytes for every write. So a program tree reply carries as many whole
// entries as fit in 115 data bytes (2), and a position reply (objects 17, 18)
// the first 115 data bytes of its nine entries, cut inside the ninth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace olmixsim {

// A refusing reply carries statusHigh kRefusalClass and one of these in
// statusLow, so both the byte status and the pair status are non-zero.
inline constexpr uint8_t kRefusalClass = 0x01;
enum Refusal : uint8_t {
    kMalformed = 1,        // the request is not laid out as its object wants
    kUnknownObject = 2,    // no such object for this request code
    kNoSuchInstance = 3,   // index, reference or selector names nothing
    kWriteRefused = 4,     // read-only or unacceptable value
    kAnswerTooLarge = 5,   // the answer would not fit in one reply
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
inline constexpr uint16_t kMirrorWord = 0x0102;     // axes 2 (Y) and 9 mirrored
inline constexpr uint16_t kAxesData3 = 0x0307;      // three axes, mask 7
inline constexpr uint8_t kAccModulation = 100;      // percent
inline constexpr uint32_t kAngularShift = 150000;   // 15.0000 degrees, tag 'A'
inline constexpr int kTicksPerBlock = 25;
inline constexpr int kProgramBlocks = 8;
inline constexpr size_t kJournalLimit = 1000;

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

struct SimState {
    uint32_t requests = 0;  // requests answered
    uint32_t motion = 0;    // ticks of program motion
    bool running = true;
    std::string name = kInitialName;
    std::map<std::tuple<uint16_t, uint16_t, uint16_t>, uint32_t> eParameters;  // (index, ref1, ref2)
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
