// SPDX-License-Identifier: MIT
// Object lists and variables: 32-bit values of any controller object read
// for a list of entries (the E parameters and L variables among them), and
// the write of one E parameter.
#include <algorithm>

#include "exports/operation_exports.h"

using namespace olmix;

namespace {

constexpr uint16_t kEParameters = 15;
constexpr uint16_t kLVariables = 2;

// The object code is the caller's; the value here is never sent.
constexpr Operation kObjectList{kReadRequest,           kStandardPrefixes,      0,
                                kListQualifier,         rep::kStandardCapacity, CopyRule::CheckThenCopy,
                                SuccessForm::PairStatus};
constexpr Operation kWriteEParameter{kWriteRequest,          kStandardPrefixes,      kEParameters,
                                     kListQualifier,         rep::kStandardCapacity, CopyRule::NothingCopied,
                                     SuccessForm::PairStatus};

constexpr size_t kValueBytes = kEParameterValueBytes;
// A reply within its capacity carries at most this many values (offsets 9
// to 120); a reply whose length claims more is copied no further.
constexpr size_t kMaxValues = (rep::kStandardCapacity - rep::kData) / kValueBytes;
static_assert(kMaxValues == OLMIX_MAX_LIST_VALUES);

// A reply's length counts from offset 4, so five header bytes come before
// the data.
constexpr size_t kCountedHeaderBytes = rep::kData - rep::kReplyCode;

// The values that a reply's length accounts for; a partial value is ignored.
size_t reply_value_count(const uint8_t* reply) {
    const size_t length = wire::get_u16(reply + rep::kLength);
    const size_t carried = length >= kCountedHeaderBytes ? (length - kCountedHeaderBytes) / kValueBytes : 0;
    return std::min(carried, kMaxValues);
}

OLMIX_ALWAYS_INLINE StatusWord read_object_list(ObjectListBuffers& b, LinkHandle link, uint32_t objectCode,
                                                uint32_t index, uint32_t count, const ObjectRef* list,
                                                uint32_t* valueArray, uint32_t mode) {
    const auto entries = static_cast<uint16_t>(count);
    if (!list_fits(entries)) return kStatusListLimit;
    put_list_request(b.objectList.request, kObjectList, static_cast<uint16_t>(objectCode), static_cast<uint16_t>(index),
                     entries, list);
    return exchange(kObjectList, link, mode, b.objectList.request, b.objectList.reply, [&](const uint8_t* reply) {
        const size_t values = reply_value_count(reply);
        for (size_t k = 0; k < values; ++k) valueArray[k] = wire::get_u32(reply + rep::kData + kValueBytes * k);
    });
}

OLMIX_ALWAYS_INLINE StatusWord read_e_parameters(ObjectListBuffers& b, LinkHandle link, uint32_t index, uint32_t count,
                                                 const ObjectRef* list, uint32_t* valueArray, uint32_t mode) {
    return read_object_list(b, link, kEParameters, index, count, list, valueArray, mode);
}

OLMIX_ALWAYS_INLINE StatusWord read_l_variables(ObjectListBuffers& b, LinkHandle link, uint32_t index, uint32_t count,
                                                const ObjectRef* list, uint32_t* valueArray, uint32_t mode) {
    return read_object_list(b, link, kLVariables, index, count, list, valueArray, mode);
}

OLMIX_ALWAYS_INLINE StatusWord write_e_parameter(ObjectListBuffers& b, LinkHandle link, uint32_t index, uint32_t ref1,
                                                 uint32_t ref2, uint32_t newValue, uint32_t mode) {
    uint8_t* request = b.writeEParameter.request;
    put_request_header(request, kWriteEParameter, kWriteEParameterLength, kEParameters, static_cast<uint16_t>(index),
                       1);
    put_list_entry(request, 0, ObjectRef{static_cast<uint16_t>(ref1), static_cast<uint16_t>(ref2), 1});
    wire::put_u32(request + kWriteEParameterValue, newValue);
    return exchange(kWriteEParameter, link, mode, request, b.writeEParameter.reply, kNoCopy);
}

}  // namespace

// The exports, classic and session, each pair running the one body above.
// clang-format off
OLMIX_EXPORTS(ReadOjectList, OLMIX_Session_ReadOjectList,
              (uint32_t objectCode, uint32_t index, uint32_t count, const ObjectRef* list, uint32_t* valueArray,
               uint32_t mode),
              read_object_list(buffers.objectLists, link, objectCode, index, count, list, valueArray, mode))
OLMIX_EXPORTS(OLMIX_ReadExxxxx, OLMIX_Session_ReadExxxxx,
              (uint32_t index, uint32_t count, const ObjectRef* list, uint32_t* valueArray, uint32_t mode),
              read_e_parameters(buffers.objectLists, link, index, count, list, valueArray, mode))
OLMIX_EXPORTS(OLMIX_ReadLxxx, OLMIX_Session_ReadLxxx,
              (uint32_t index, uint32_t count, const ObjectRef* list, uint32_t* valueArray, uint32_t mode),
              read_l_variables(buffers.objectLists, link, index, count, list, valueArray, mode))
OLMIX_EXPORTS(OLMIX_WriteE5E6, OLMIX_Session_WriteE5E6,
              (uint32_t index, uint32_t ref1, uint32_t ref2, uint32_t newValue, uint32_t mode),
              write_e_parameter(buffers.objectLists, link, index, ref1, ref2, newValue, mode))
// clang-format on
