// SPDX-License-Identifier: MIT
// Program state reads: the program loop and tree, the active G and M
// functions, the current block and a comment. Every copy reads fixed reply
// offsets whatever the reply's length says; bytes that the latest reply did
// not reach are whatever earlier replies left in the buffer.
#include <algorithm>

#include "exports/operation_exports.h"

using namespace olmix;
using wire::get_u16;
using wire::get_u32;

namespace {

// Packed sizes of one entry in the reply; the caller's records are aligned
// and larger.
constexpr size_t kProgramLoopGroup = 2;
// 4 + 2 + 1 bytes for value1, word1 and byte1, then eight u32: 7 + 32 = 39. The size must follow
// the offsets used in program_tree, because it is also the step to the next entry.
constexpr size_t kProgramTreeGroup = 39;
constexpr size_t kFunctionGGroup = 9;
// Two u32 and two u16: 4 + 4 + 2 + 2 = 12.
constexpr size_t kFunctionMGroup = 12;

// A count byte reaches at most this many text bytes.
constexpr size_t kMaxText = 255;
// A u16 and a single byte come before the count, which puts it at offset 9 + 3 = 12 and the text
// at 13.
constexpr size_t kCurrentBlockCount = rep::kData + 3;
constexpr size_t kCommentCount = rep::kData;

// The worst case is a count byte of 255: 12 + 1 + 255 = 268 bytes. This bound is what lets
// current_block use the count from the reply without a check at run time.
static_assert(kCurrentBlockCount + 1 + kMaxText <= kCurrentBlockReply, "current block copy stays in its buffer");
// Here the count is the first data byte, so the longest text ends after 9 + 1 + 255 = 265 bytes.
static_assert(kCommentCount + 1 + kMaxText <= kCommentReply, "comment copy stays in its buffer");

// The first argument is the object code, which the reads below pass on as objectCode.
constexpr Operation kProgramLoop = fixed_read_operation(3);
constexpr Operation kProgramTree = fixed_read_operation(4);
constexpr Operation kFunctionG = fixed_read_operation(5);
constexpr Operation kFunctionM = fixed_read_operation(6);
constexpr Operation kCurrentBlock = fixed_read_operation(25, 2);
constexpr Operation kComment = fixed_read_operation(28, 3);

// Asks for `entryCount` entries, sent unchanged, and copies at most eight of
// them, group i of the reply into entries[i]; records beyond stay untouched.
template <size_t GroupSize, size_t ReplySize, class Entry, class CopyEntry>
OLMIX_ALWAYS_INLINE uint16_t counted_entry_read(const Operation& op,
                                                MessageBuffers<req::kFixedReadLength, ReplySize>& buffers,
                                                uint32_t link, uint32_t index, uint32_t entryCount, Entry* entries,
                                                uint32_t mode, CopyEntry&& copyEntry) {
    // Checked for each GroupSize and buffer pair. The program tree needs the most: 9 + 8 * 39 =
    // 321 bytes.
    static_assert(rep::kData + OLMIX_MAX_COUNTED_ENTRIES * GroupSize <= ReplySize,
                  "eight entries stay in the reply buffer");
    // Narrowed once, so the request and the copy work from the same number: an entryCount of 65537
    // asks for one entry and copies one.
    const auto count = static_cast<uint16_t>(entryCount);
    return fixed_read(op, buffers, link, mode, op.objectCode, static_cast<uint16_t>(index), count,
                      [&](const uint8_t* reply) {
                          // The cap applies to the copy alone. With a count of 10 the request
                          // still says 10 and eight entries are written; with 0 none are, and the
                          // caller's array stays as it was. The array needs room for the smaller
                          // of count and eight.
                          const size_t copied = std::min<size_t>(count, OLMIX_MAX_COUNTED_ENTRIES);
                          for (size_t i = 0; i < copied; ++i) copyEntry(reply + rep::kData + i * GroupSize, entries[i]);
                      });
}

// `n` text bytes, as they stand: the caller has only the count to go by.
void copy_text(const uint8_t* from, size_t n, uint8_t* to) { std::copy(from, from + n, to); }

// GroupSize is the only template argument spelled out; the buffer size, entry type and copy
// function are deduced from the call. The lambda sees one group at a time and does no offset
// arithmetic across entries.
OLMIX_ALWAYS_INLINE StatusWord program_loop(ProgramStateBuffers& b, LinkHandle link, uint32_t index,
                                            uint32_t entryCount, ProgramLoopEntry* entries, uint32_t mode) {
    return counted_entry_read<kProgramLoopGroup>(kProgramLoop, b.programLoop, link, index, entryCount, entries, mode,
                                                 [](const uint8_t* group, ProgramLoopEntry& e) {
                                                     e.byte1 = group[0];
                                                     e.byte2 = group[1];
                                                 });
}

OLMIX_ALWAYS_INLINE StatusWord program_tree(ProgramStateBuffers& b, LinkHandle link, uint32_t index,
                                            uint32_t entryCount, ProgramTreeEntry* entries, uint32_t mode) {
    return counted_entry_read<kProgramTreeGroup>(kProgramTree, b.programTree, link, index, entryCount, entries, mode,
                                                 [](const uint8_t* group, ProgramTreeEntry& e) {
                                                     // Fields are read one by one at packed offsets,
                                                     // since the caller's struct is laid out differently
                                                     // and a block copy would misplace them.
                                                     e.value1 = get_u32(group);
                                                     e.word1 = get_u16(group + 4);
                                                     e.byte1 = group[6];
                                                     // The eight values start at byte 7, right behind
                                                     // byte1, so they are not aligned and go through
                                                     // get_u32. The last, k = 7, covers bytes 35 to 38
                                                     // and ends the 39-byte group.
                                                     for (size_t k = 0; k < 8; ++k)
                                                         e.values[k] = get_u32(group + 7 + 4 * k);
                                                 });
}

// Entry 2, for example, starts at reply offset 9 + 2 * 9 = 27, with its byte1 at offset 35.
OLMIX_ALWAYS_INLINE StatusWord function_g(ProgramStateBuffers& b, LinkHandle link, uint32_t index, uint32_t entryCount,
                                          FunctionGEntry* entries, uint32_t mode) {
    return counted_entry_read<kFunctionGGroup>(kFunctionG, b.functionG, link, index, entryCount, entries, mode,
                                               [](const uint8_t* group, FunctionGEntry& e) {
                                                   e.value1 = get_u32(group);
                                                   e.value2 = get_u32(group + 4);
                                                   e.byte1 = group[8];
                                               });
}

// Eight groups of 12 bytes end at reply offset 104, so the last word2 is read from bytes 103 and
// 104.
OLMIX_ALWAYS_INLINE StatusWord function_m(ProgramStateBuffers& b, LinkHandle link, uint32_t index, uint32_t entryCount,
                                          FunctionMEntry* entries, uint32_t mode) {
    return counted_entry_read<kFunctionMGroup>(kFunctionM, b.functionM, link, index, entryCount, entries, mode,
                                               [](const uint8_t* group, FunctionMEntry& e) {
                                                   e.value1 = get_u32(group);
                                                   e.value2 = get_u32(group + 4);
                                                   e.word1 = get_u16(group + 8);
                                                   e.word2 = get_u16(group + 10);
                                               });
}

// Unlike the counted reads above, count is only sent, cut to 16 bits; it does not limit the copy.
// The text length comes from the reply, so block->textBytes must have room for 255 bytes whatever
// count was asked for.
OLMIX_ALWAYS_INLINE StatusWord current_block(ProgramStateBuffers& b, LinkHandle link, uint32_t index, uint32_t count,
                                             CurrentBlockRecord* block, uint32_t mode) {
    return fixed_read(kCurrentBlock, b.currentBlock, link, mode, kCurrentBlock.objectCode, static_cast<uint16_t>(index),
                      static_cast<uint16_t>(count), [&](const uint8_t* reply) {
                          block->word1 = get_u16(reply + rep::kData);
                          block->byte1 = reply[rep::kData + 2];
                          // Stored before the copy, which takes its length from this field. A
                          // count of 0 copies nothing and leaves textBytes as the caller had it;
                          // no terminator is added in any case.
                          block->textCount = reply[kCurrentBlockCount];
                          copy_text(reply + kCurrentBlockCount + 1, block->textCount, block->textBytes);
                      });
}

// The selector fills `count` and the two bytes behind it as one 32-bit value.
OLMIX_ALWAYS_INLINE StatusWord comment(ProgramStateBuffers& b, LinkHandle link, uint32_t selector,
                                       CommentRecord* record, uint32_t mode) {
    // The upper half goes into the request body before fixed_read, which receives only the lower
    // half as its count. A selector of 0x00020005 puts 2 here and passes 5 below. Written after
    // the call, it would come too late for this exchange.
    wire::put_u16(b.comment.request + req::kBody, selector >> 16);
    // The index is fixed at 0, so the selector alone tells one comment from another.
    return fixed_read(kComment, b.comment, link, mode, kComment.objectCode, 0, static_cast<uint16_t>(selector),
                      [&](const uint8_t* reply) {
                          // As in current_block, the reply's count byte sets the length, so
                          // record->textBytes needs room for 255 bytes.
                          record->textCount = reply[kCommentCount];
                          copy_text(reply + kCommentCount + 1, record->textCount, record->textBytes);
                      });
}

}  // namespace

// The exports, classic and session, each pair running the one body above.
// clang-format off
OLMIX_EXPORTS(OLMIX_Program_Loop, OLMIX_Session_Program_Loop,
              (uint32_t index, uint32_t entryCount, ProgramLoopEntry* entries, uint32_t mode),
              program_loop(buffers.programState, link, index, entryCount, entries, mode))
OLMIX_EXPORTS(OLMIX_Program_Tree, OLMIX_Session_Program_Tree,
              (uint32_t index, uint32_t entryCount, ProgramTreeEntry* entries, uint32_t mode),
              program_tree(buffers.programState, link, index, entryCount, entries, mode))
OLMIX_EXPORTS(OLMIX_Function_G, OLMIX_Session_Function_G,
              (uint32_t index, uint32_t entryCount, FunctionGEntry* entries, uint32_t mode),
              function_g(buffers.programState, link, index, entryCount, entries, mode))
OLMIX_EXPORTS(OLMIX_Function_M, OLMIX_Session_Function_M,
              (uint32_t index, uint32_t entryCount, FunctionMEntry* entries, uint32_t mode),
              function_m(buffers.programState, link, index, entryCount, entries, mode))
OLMIX_EXPORTS(OLMIX_Current_Block, OLMIX_Session_Current_Block,
              (uint32_t index, uint32_t count, CurrentBlockRecord* block, uint32_t mode),
              current_block(buffers.programState, link, index, count, block, mode))
OLMIX_EXPORTS(OLMIX_Comment, OLMIX_Session_Comment, (uint32_t selector, CommentRecord* record, uint32_t mode),
              comment(buffers.programState, link, selector, record, mode))
// clang-format on
