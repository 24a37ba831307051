// SPDX-License-Identifier: MIT
// The caller's records that an operation filled, as named fields.
#pragma once

#include <cstddef>

#include "olmix-cli/operation_table.h"
#include "olmix-cli/report.h"

namespace olmix::tool {

// `records` of the output's kind, read from `area`; a Count::One output
// gives the record itself, any other a list.
Value output_value(const OutputSpec& out, const unsigned char* area, size_t records);

}  // namespace olmix::tool
