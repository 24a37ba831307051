// SPDX-License-Identifier: MIT
// The block write: one program block in a request of fixed size.
#pragma once

#include <cstdint>

#include "core/exchange.h"
#include "olmix/olmix.h"

namespace olmix {

inline constexpr uint16_t kBlockRequestLength = 118;

struct BlockWriteBuffers {
    MessageBuffers<kBlockRequestLength> writeBloc2;
};

}  // namespace olmix
