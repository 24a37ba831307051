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

StatusWord equiv_address(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint8_t* address, uint32_t mode);
StatusWord acc_modulation(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint8_t* modulation, uint32_t mode);
StatusWord angular_shift(ScalarReadBuffers& b, LinkHandle link, uint32_t index, TaggedValue* shift, uint32_t mode);
StatusWord mark(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint16_t* marks, uint32_t mode);
StatusWord mirror(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint8_t* mirrorByte, uint32_t mode);
StatusWord physical_axes(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint8_t* axes, uint32_t mode);
StatusWord axes_data3(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint16_t* axesData, uint32_t mode);
StatusWord current_line(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint32_t count, CurrentLineRecord* line,
                        uint32_t mode);
StatusWord mirror2(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint16_t* mirrorWord, uint32_t mode);

}  // namespace olmix
