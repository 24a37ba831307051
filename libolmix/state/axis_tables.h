// SPDX-License-Identifier: MIT
// Axis tables: fixed-length tables of tagged values (OP and OM positions, end
// of block, circle, tool direction, spindle).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exchange.h"
#include "olmix/olmix.h"

namespace olmix {

// The nine position groups end at offset 125, two bytes beyond the capacity
// that the reply announces; the buffer holds every byte the copy reads.
inline constexpr size_t kPositionReplySize = 126;

struct AxisTableBuffers {
    // OLMIX_Position_OP and OLMIX_Position_OM run OLMIX_Position_OPOM, so all
    // three use these.
    MessageBuffers<req::kFixedReadLength, kPositionReplySize> position;
    FixedReadBuffers endBlock, circle, toolDirection, spindle;
};

}  // namespace olmix
