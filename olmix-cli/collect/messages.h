// SPDX-License-Identifier: MIT
// What the outputs send about a reading: its value, its status when the
// controller refused it, and its time as ISO 8601 UTC, rendered as JSON by
// the command's renderer.
#pragma once

#include <chrono>
#include <string>

#include "olmix-cli/collect/iso_time.h"
#include "olmix-cli/collect/machine_reads.h"
#include "olmix-cli/report.h"

namespace olmix::collect {

// {"value":V,"status":S,"timestamp":T}, without status when it is 0.
tool::Value reading(const tool::Value& value, uint16_t status, std::chrono::system_clock::time_point time);
tool::Value reading(const ItemValue& v);

}  // namespace olmix::collect
