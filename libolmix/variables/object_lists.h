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

}  // namespace olmix
