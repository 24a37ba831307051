// SPDX-License-Identifier: MIT
// The duplicated-axes read: a list request like the object-list reads, and
// a fixed table of eight records in the reply.
#include "core/exchange.h"
#include "olmix/olmix.h"
#include "variables/object_list_request.h"

using namespace olmix;
using wire::get_u32;

namespace {

constexpr size_t kGroupBytes = 14;
constexpr size_t kRecords = OLMIX_DUPL_AXES_RECORDS;
// The reply holds exactly the eight groups: its last byte is offset 120.
constexpr uint16_t kCapacity = rep::kData + kGroupBytes * kRecords;
static_assert(kCapacity == 121);

// The item counts of a list may add up to at most the records of the reply.
constexpr int16_t kMaxItems = kRecords;

constexpr uint16_t kDuplicatedAxes = 19;
constexpr Operation kDuplAxes{kReadRequest, kStandardPrefixes,       kDuplicatedAxes,        kListQualifier,
                              kCapacity,    CopyRule::CopyThenCheck, SuccessForm::ByteStatus};

MessageBuffers<kListRequestBytes, kCapacity> duplAxes;

}  // namespace

StatusWord OLMIX_CALL OLMIX_Dupl_Axes(LinkHandle link, uint32_t index, uint32_t count, const ObjectRef* list,
                                      DuplAxesRecord* records, uint32_t mode) {
    const auto entries = static_cast<uint16_t>(count);
    if (!list_fits(entries)) return kStatusListLimit;
    // The list is placed in the buffer before its item counts are tested, so
    // a refused list stays there.
    const uint16_t itemCountSum = put_list_request(duplAxes.request, kDuplAxes, kDuplAxes.objectCode,
                                                   static_cast<uint16_t>(index), entries, list);
    if (static_cast<int16_t>(itemCountSum) > kMaxItems) return kStatusListLimit;
    return exchange(kDuplAxes, link, mode, duplAxes.request, duplAxes.reply, [&](const uint8_t* reply) {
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
