// SPDX-License-Identifier: MIT
// The link library's entry points for targets that link the operation table,
// which names the library's exports, but call no operation: reaching one is
// a fault of the target.
#include <cstdint>
#include <cstdlib>

#include "olmix/olmix.h"

extern "C" uint16_t OLMIX_CALL LinkSend(uint32_t, const void*) { std::abort(); }
extern "C" uint16_t OLMIX_CALL LinkReceive(uint32_t, void*, uint32_t) { std::abort(); }
