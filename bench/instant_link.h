// SPDX-License-Identifier: MIT
// A link library that answers at once: every send is taken, and every
// receive places the prepared reply. It allocates nothing and never answers
// "not yet", so a call's cost is the library's own work and two calls of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "olmix/olmix.h"

#define INSTANT_LINK_API extern "C" __attribute__((visibility("default")))

// The reply that every receive places from offset 2 on; `image` stays the
// caller's and must outlive the receives.
INSTANT_LINK_API void instant_link_prepare(const uint8_t* image, size_t size);

INSTANT_LINK_API uint16_t OLMIX_CALL LinkSend(uint32_t link, const void* request);
INSTANT_LINK_API uint16_t OLMIX_CALL LinkReceive(uint32_t link, void* reply, uint32_t expectedReplyCode);
