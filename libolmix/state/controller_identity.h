// SPDX-License-Identifier: MIT
// Controller identity: the controller's name object and its system word list.
#pragma once

#include <cstdint>

#include "core/exchange.h"
#include "olmix/olmix.h"

namespace olmix {

struct ControllerIdentityBuffers {
    FixedReadBuffers cnName, cncSystem;
};

}  // namespace olmix
