// SPDX-License-Identifier: MIT
// Text commands: a short text sent in a write request. They build both
// messages in storage of the call, so they take no buffers of their own.
#pragma once

#include <cstdint>

#include "olmix/olmix.h"

namespace olmix {

StatusWord dial_with_modes(LinkHandle link, const char* text, uint32_t mode);
StatusWord dial_with_modes_2(LinkHandle link, const char* text, uint32_t mode);
StatusWord iso_rename(LinkHandle link, uint32_t countValue, uint32_t firstValue, uint32_t secondValue, const char* text,
                      uint32_t mode);
StatusWord cnc_rename(LinkHandle link, const char* text, uint32_t mode);

}  // namespace olmix
