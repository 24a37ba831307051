// SPDX-License-Identifier: MIT
// The one naming of status words. libolmix and the link library olmixlink
// both compile status_names.cpp (olmixlink must not import from libolmix,
// whose DLL imports from it), so the names cannot drift apart.
#pragma once

#include <cstdint>

namespace olmix::status {

// The link library's statuses; olmixlink.h gives the same values as macros.
inline constexpr uint16_t kLinkPending = 6;
inline constexpr uint16_t kLinkFirstFailure = 0xFE01;  // OLMIX_LINK_UNKNOWN_HANDLE
inline constexpr uint16_t kLinkLastFailure = 0xFE13;   // OLMIX_LINK_TLS_UNAVAILABLE

// The link library's name of `status` (0, 6 or a link failure), nullptr
// for any other value.
const char* link_status_name(uint16_t status);

// Writes every reading of `status` as one zero-terminated text into
// text[0..size), truncated to fit, and returns the length of the whole
// text. Allocates nothing; `text` may be null when `size` is 0.
uint32_t write_status_names(uint16_t status, char* text, uint32_t size);

}  // namespace olmix::status
