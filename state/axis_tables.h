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

StatusWord position_opom(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedTriple* records, uint32_t mode,
                         uint32_t objectCode);
StatusWord position_op(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedTriple* records, uint32_t mode);
StatusWord position_om(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedTriple* records, uint32_t mode);
StatusWord end_block(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedValue* records, uint32_t mode);
StatusWord circle(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedValue* records, uint32_t mode);
StatusWord tool_direction(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedValue* records, uint32_t mode);
StatusWord spindle(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedValue* records, uint32_t mode);

}  // namespace olmix
