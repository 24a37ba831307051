// SPDX-License-Identifier: MIT
// The list request: a read request whose body is a run of ObjectRef entries.
// The object-list reads and the duplicated-axes read both send it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/exchange.h"
#include "olmix/olmix.h"

namespace olmix {

// An entry lies packed in the request: ref1, ref2, itemCount.
inline constexpr size_t kListEntryBytes = 6;
inline constexpr uint16_t kMaxListEntries = OLMIX_MAX_LIST_ENTRIES;
// The qualifier of every request that carries entries.
inline constexpr uint8_t kListQualifier = 1;

// A list read counts the two bytes behind its last entry as a fixed read
// counts those behind `count`.
constexpr uint16_t list_request_length(uint16_t entries) {
    return static_cast<uint16_t>(req::kFixedReadLength + kListEntryBytes * entries);
}

// Room for the longest list request, 126 entries: length 776.
inline constexpr size_t kListRequestBytes = list_request_length(kMaxListEntries);

// The low 16 bits of a count argument; more than 126 entries would run past
// the request buffer, so such a count is refused before anything is written.
constexpr bool list_fits(uint16_t entries) { return entries <= kMaxListEntries; }

inline void put_list_entry(uint8_t* request, size_t k, const ObjectRef& entry) {
    uint8_t* at = request + req::kBody + kListEntryBytes * k;
    wire::put_u16(at, entry.ref1);
    wire::put_u16(at + 2, entry.ref2);
    wire::put_u16(at + 4, entry.itemCount);
}

// The entries lie in the request exactly as in the caller's array on a
// little-endian host, so one copy places them all.
inline void put_list_entries(uint8_t* request, uint16_t count, const ObjectRef* list) {
    if constexpr (std::endian::native == std::endian::little) {
        static_assert(sizeof(ObjectRef) == kListEntryBytes);
        if (count != 0) std::memcpy(request + req::kBody, list, kListEntryBytes * count);
    } else {
        for (size_t k = 0; k < count; ++k) put_list_entry(request, k, list[k]);
    }
}

// Fills the header and entries 0 to count - 1; `list` is not read when
// count is 0. The two bytes that `length` counts behind the last entry are
// left as the buffer holds them.
inline void put_list_request(uint8_t* request, const Operation& op, uint16_t objectCode, uint16_t objectIndex,
                             uint16_t count, const ObjectRef* list) {
    put_request_header(request, op, list_request_length(count), objectCode, objectIndex, count);
    put_list_entries(request, count, list);
}

// The item counts of the entries added in 16 bits, wrapping.
inline uint16_t list_item_count_sum(uint16_t count, const ObjectRef* list) {
    uint16_t sum = 0;
    for (size_t k = 0; k < count; ++k) sum = static_cast<uint16_t>(sum + list[k].itemCount);
    return sum;
}

}  // namespace olmix
