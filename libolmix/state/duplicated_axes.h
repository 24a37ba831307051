// SPDX-License-Identifier: MIT
// The duplicated-axes read: a list request like the object-list reads, and
// a fixed table of eight records in the reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exchange.h"
#include "olmix/olmix.h"
#include "variables/object_list_request.h"

namespace olmix {

inline constexpr size_t kDuplAxesGroupBytes = 14;
// The reply holds exactly the eight groups: its last byte is offset 120.
inline constexpr uint16_t kDuplAxesCapacity = rep::kData + kDuplAxesGroupBytes * OLMIX_DUPL_AXES_RECORDS;
static_assert(kDuplAxesCapacity == 121);

struct DuplicatedAxesBuffers {
    MessageBuffers<kListRequestBytes, kDuplAxesCapacity> duplAxes;
};

}  // namespace olmix
