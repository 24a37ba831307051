// SPDX-License-Identifier: MIT
// Scalar state reads: one small, fixed piece of controller state each.
#pragma once

#include <cstdint>

#include "core/exchange.h"
#include "olmix/olmix.h"

namespace olmix {

struct ScalarReadBuffers {
    FixedReadBuffers equivAddress, accModulation, angularShift, mark, mirror, physicalAxes, axesData3, mirror2,
        currentLine;
};

}  // namespace olmix
