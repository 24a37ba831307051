/* SPDX-License-Identifier: MIT */
/* A host that includes the public header under a packing of its own, as C
 * and (compiled from a copy of this file) as C++98. The header's layout
 * checks hold here; the layout and the host's own packing after the header
 * are handed to the unit tests. */
#pragma pack(1)
#include "olmix/olmix.h"

#include "record_layout.h"

/* Packed by the host's pragma, which the header must have left in place. */
typedef struct HostRecord {
    uint8_t tag;
    uint32_t value;
} HostRecord;

#pragma pack()

#ifdef __cplusplus
#define PACKED_HOST(name) name##_cpp98
extern "C" {
#else
#define PACKED_HOST(name) name##_c
#endif

static const size_t packed_layout[] = {OLMIX_RECORD_LAYOUT(OLMIX_RECORD_LAYOUT_ENTRY)};

const size_t* PACKED_HOST(olmix_packed_host_layout)(size_t* count) {
    *count = sizeof(packed_layout) / sizeof(packed_layout[0]);
    return packed_layout;
}

size_t PACKED_HOST(olmix_packed_host_record_size)(void) { return sizeof(HostRecord); }

#ifdef __cplusplus
}
#endif
