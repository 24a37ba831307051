// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/messages.h"

#include <cstdio>
#include <ctime>

namespace olmix::collect {

// Turns one read's outcome into a group for the outputs: a refused read keeps its null value and
// gains its nonzero status, and the time becomes ISO text.
tool::Value reading(const tool::Value& value, uint16_t status, std::chrono::system_clock::time_point time) {
    tool::Value r = tool::Value::group({{"value", value}});
    if (status != 0) r.add("status", tool::Value::of_number(status));
    r.add("timestamp", tool::Value::of_text(iso_time(time)));
    return r;
}

tool::Value reading(const ItemValue& v) { return reading(v.value, v.status, v.time); }

}  // namespace olmix::collect
