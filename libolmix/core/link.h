// SPDX-License-Identifier: MIT
// The two entry points of the controller's link library that this library
// calls. On Linux they are undefined dynamic symbols resolved at load time;
// on Windows they are imported by ordinal (LinkSend 6, LinkReceive 14).
#pragma once

#include <cstdint>

#include "olmix/olmix.h"

extern "C" {
// 0: the message has been taken. The message's own `length` is its size.
uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request);
// 0: a reply lies in `reply`, within the capacity in its first field;
// 6: no reply yet; anything else: a failure.
uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t expectedReplyCode);
}
