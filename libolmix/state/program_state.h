// SPDX-License-Identifier: MIT
// Program state reads: the program loop and tree, the active G and M
// functions, the current block and a comment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exchange.h"
#include "olmix/olmix.h"

namespace olmix {

// Reply buffers hold every byte that the copy can read, which for a full
// program tree and a long text lies beyond the announced capacity.
inline constexpr size_t kProgramTreeReply = 321;
inline constexpr size_t kCurrentBlockReply = 268;
inline constexpr size_t kCommentReply = 265;

struct ProgramStateBuffers {
    FixedReadBuffers programLoop, functionG, functionM;
    MessageBuffers<req::kFixedReadLength, kProgramTreeReply> programTree;
    MessageBuffers<req::kFixedReadLength, kCurrentBlockReply> currentBlock;
    MessageBuffers<req::kFixedReadLength, kCommentReply> comment;
};

}  // namespace olmix
