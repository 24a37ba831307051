// SPDX-License-Identifier: MIT
// The process-wide settings of the link library: the default time-out of
// links that have none of their own, and the frame trace. Both start from
// the environment (OLMIX_LINK_TIMEOUT_MS, OLMIX_LINK_TRACE), read on first use.
#pragma once

#include <cstdint>

namespace olmixlink::settings {

uint32_t default_timeout_ms();
// `ms` lies in range (timeout_value.h).
void set_default_timeout_ms(uint32_t ms);

bool trace();
void set_trace(bool on);

}  // namespace olmixlink::settings
