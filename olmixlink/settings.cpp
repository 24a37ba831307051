// SPDX-License-Identifier: MIT
#include "settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "timeout_value.h"

namespace olmixlink::settings {

namespace {

struct Settings {
    std::atomic<uint32_t> timeoutMs{kDefaultTimeoutMs};
    std::atomic<bool> trace{false};

    Settings() {
        if (const char* t = std::getenv("OLMIX_LINK_TIMEOUT_MS")) {
            if (const auto ms = parse_timeout_ms(t)) {
                timeoutMs = *ms;
            } else {
                log::line("olmixlink: " + timeout_refusal("OLMIX_LINK_TIMEOUT_MS", t) + "; ignored, the time-out is " +
                          std::to_string(kDefaultTimeoutMs) + " ms");
            }
        }
        if (const char* t = std::getenv("OLMIX_LINK_TRACE")) trace = std::strcmp(t, "1") == 0;
    }
};

Settings& get() {
    static Settings s;
    return s;
}

}  // namespace

uint32_t default_timeout_ms() { return get().timeoutMs.load(std::memory_order_relaxed); }
void set_default_timeout_ms(uint32_t ms) { get().timeoutMs.store(ms, std::memory_order_relaxed); }
bool trace() { return get().trace.load(std::memory_order_relaxed); }
void set_trace(bool on) { get().trace.store(on, std::memory_order_relaxed); }

}  // namespace olmixlink::settings
