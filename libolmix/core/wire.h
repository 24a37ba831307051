// SPDX-License-Identifier: MIT
// Little-endian field access for the packed request and reply messages.
// Fields lie at any offset, so every access goes byte by byte.
#pragma once

#include <cstdint>

namespace olmix::wire {

inline void put_u8(uint8_t* at, uint32_t v) { at[0] = static_cast<uint8_t>(v); }

inline void put_u16(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t get_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// The one big-endian word of the protocol (the mirror word).
inline uint16_t get_u16_be(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

inline uint32_t get_u32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace olmix::wire
