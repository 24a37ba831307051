// SPDX-License-Identifier: MIT
#include "olmix-cli/collect/messages.h"

#include <cstdio>
#include <ctime>

namespace olmix::collect {

std::string iso_time(std::chrono::system_clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000));
    return text;
}

tool::Value reading(const tool::Value& value, uint16_t status, std::chrono::system_clock::time_point time) {
    tool::Value r = tool::Value::group({{"value", value}});
    if (status != 0) r.add("status", tool::Value::of_number(status));
    r.add("timestamp", tool::Value::of_text(iso_time(time)));
    return r;
}

tool::Value reading(const ItemValue& v) { return reading(v.value, v.status, v.time); }

}  // namespace olmix::collect
