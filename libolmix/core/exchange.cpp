// SPDX-License-Identifier: MIT
#include "core/exchange.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace olmix {

void yield_time_slice() {
#if defined(_WIN32)
    // Returns at once when no other thread is ready to run.
    Sleep(0);
#else
    sched_yield();
#endif
}

}  // namespace olmix
