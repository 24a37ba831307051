// SPDX-License-Identifier: MIT
#include "exports/operation_exports.h"
// The duplicated-axes read: a list request like the object-list reads, and
// a fixed table of eight records in the reply.

using namespace olmix;
using wire::get_u32;

namespace {

constexpr size_t kGroupBytes = kDuplAxesGroupBytes;
constexpr size_t kRecords = OLMIX_DUPL_AXES_RECORDS;

// The item counts of a list may add up to at most the records of the reply.
constexpr int16_t kMaxItems = kRecords;

constexpr uint16_t kDuplicatedAxes = 19;
constexpr Operation kDuplAxes{kReadRequest,      kStandardPrefixes,       kDuplicatedAxes,        kListQualifier,
                              kDuplAxesCapacity, CopyRule::CopyThenCheck, SuccessForm::ByteStatus};

OLMIX_ALWAYS_INLINE StatusWord dupl_axes(DuplicatedAxesBuffers& b, LinkHandle link, uint32_t index, uint32_t count,
                                         const ObjectRef* list, DuplAxesRecord* records, uint32_t mode) {
    const auto entries = static_cast<uint16_t>(count);
    if (!list_fits(entries)) return kStatusListLimit;
    // The list is placed in the buffer before its item counts are tested, so
    // a refused list stays there.
    put_list_request(b.duplAxes.request, kDuplAxes, kDuplAxes.objectCode, static_cast<uint16_t>(index), entries, list);
    if (static_cast<int16_t>(list_item_count_sum(entries, list)) > kMaxItems) return kStatusListLimit;
    return exchange(kDuplAxes, link, mode, b.duplAxes.request, b.duplAxes.reply, [&](const uint8_t* reply) {
        for (size_t k = 0; k < kRecords; ++k) {
            const uint8_t* group = reply + rep::kData + kGroupBytes * k;
            records[k].byte1 = group[0];
            records[k].byte2 = group[1];
            records[k].value1 = get_u32(group + 2);
            records[k].value2 = get_u32(group + 6);
            records[k].value3 = get_u32(group + 10);
        }
    });
}

}  // namespace

// The exports, classic and session, each pair running the one body above.
// clang-format off
OLMIX_EXPORTS(OLMIX_Dupl_Axes, OLMIX_Session_Dupl_Axes,
              (uint32_t index, uint32_t count, const ObjectRef* list, DuplAxesRecord* records, uint32_t mode),
              dupl_axes(buffers.duplicatedAxes, link, index, count, list, records, mode))
// clang-format on
