// SPDX-License-Identifier: MIT
#include "instant_link.h"

#include <cstring>

namespace {
const uint8_t* prepared = nullptr;
size_t preparedSize = 0;
}  // namespace

INSTANT_LINK_API void instant_link_prepare(const uint8_t* image, size_t size) {
    prepared = image;
    preparedSize = size;
}

INSTANT_LINK_API uint16_t OLMIX_CALL LinkSend(uint32_t, const void*) { return 0; }

INSTANT_LINK_API uint16_t OLMIX_CALL LinkReceive(uint32_t, void* reply, uint32_t) {
    // Bytes 0 and 1, where the caller puts its buffer's capacity, stay untouched. The test keeps
    // the subtraction from wrapping while no image is prepared.
    if (preparedSize > 2) std::memcpy(static_cast<uint8_t*>(reply) + 2, prepared + 2, preparedSize - 2);
    return 0;
}
