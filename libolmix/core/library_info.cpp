// SPDX-License-Identifier: MIT
// The library's version and its naming of status words.
#include "core/status_names.h"
#include "olmix/olmix.h"

#ifndef OLMIX_VERSION_TEXT
#error "OLMIX_VERSION_TEXT: the build passes the project's version"
#endif

extern "C" {

OLMIX_API uint32_t OLMIX_CALL OLMIX_StatusName(uint32_t status, char* text, uint32_t size) {
    // As every integer argument, the status word travels in the low bits.
    return olmix::status::write_status_names(static_cast<uint16_t>(status), text, size);
}

OLMIX_API const char* OLMIX_CALL OLMIX_Version(void) { return OLMIX_VERSION_TEXT; }

}  // extern "C"
