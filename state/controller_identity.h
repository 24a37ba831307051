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

StatusWord cn_name(ControllerIdentityBuffers& b, LinkHandle link, uint8_t* name, uint32_t mode);
StatusWord cnc_system(ControllerIdentityBuffers& b, LinkHandle link, uint16_t* words, uint32_t mode);

}  // namespace olmix
