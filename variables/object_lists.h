// SPDX-License-Identifier: MIT
// Object lists and variables: the list reads of any object (the E parameters
// and L variables among them) and the write of one E parameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exchange.h"
#include "olmix/olmix.h"
#include "variables/object_list_request.h"

namespace olmix {

inline constexpr size_t kEParameterValueBytes = 4;
// The write: one entry covering one item, then the value; length counts
// exactly the bytes set.
inline constexpr size_t kWriteEParameterValue = req::kBody + kListEntryBytes;
inline constexpr uint16_t kWriteEParameterLength = kWriteEParameterValue + kEParameterValueBytes;

struct ObjectListBuffers {
    MessageBuffers<kListRequestBytes> objectList;  // ReadOjectList and its two forwarders
    MessageBuffers<kWriteEParameterLength> writeEParameter;
};

StatusWord read_object_list(ObjectListBuffers& b, LinkHandle link, uint32_t objectCode, uint32_t index, uint32_t count,
                            const ObjectRef* list, uint32_t* valueArray, uint32_t mode);
StatusWord read_e_parameters(ObjectListBuffers& b, LinkHandle link, uint32_t index, uint32_t count,
                             const ObjectRef* list, uint32_t* valueArray, uint32_t mode);
StatusWord read_l_variables(ObjectListBuffers& b, LinkHandle link, uint32_t index, uint32_t count,
                            const ObjectRef* list, uint32_t* valueArray, uint32_t mode);
StatusWord write_e_parameter(ObjectListBuffers& b, LinkHandle link, uint32_t index, uint32_t ref1, uint32_t ref2,
                             uint32_t newValue, uint32_t mode);

}  // namespace olmix
