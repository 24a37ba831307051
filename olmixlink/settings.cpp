// SPDX-License-Identifier: MIT
#include "settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "timeout_value.h"

namespace olmixlink::settings {

namespace {

// Keeps both settings in one object that the first call of any function here builds from the
// environment. Each setter reaches it through get(), so a value set by the program lands after the
// environment's and replaces it.
struct Settings {
    std::atomic<uint32_t> timeoutMs{kDefaultTimeoutMs};
    std::atomic<bool> trace{false};

    Settings() {
        const EnvironmentTimeout t = environment_timeout();
        timeoutMs = t.ms;
        if (t.refused) {
            log::line("olmixlink: " + timeout_refusal("OLMIX_LINK_TIMEOUT_MS", *t.refused) +
                      "; ignored, the time-out is " + std::to_string(t.ms) + " ms");
        }
        if (const char* text = std::getenv("OLMIX_LINK_TRACE")) trace = std::strcmp(text, "1") == 0;
    }
};

Settings& get() {
    // Initialised once even when threads race to the first call.
    static Settings s;
    return s;
}

}  // namespace

// Relaxed order is enough: each setting stands alone and publishes no other data.
uint32_t default_timeout_ms() { return get().timeoutMs.load(std::memory_order_relaxed); }
void set_default_timeout_ms(uint32_t ms) { get().timeoutMs.store(ms, std::memory_order_relaxed); }
bool trace() { return get().trace.load(std::memory_order_relaxed); }
void set_trace(bool on) { get().trace.store(on, std::memory_order_relaxed); }

}  // namespace olmixlink::settings
