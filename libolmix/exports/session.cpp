// SPDX-License-Identifier: MIT
// The buffers of the classic exports, and the layout of a session in the
// caller's memory.
#include <cstdint>
#include <new>

#include "exports/operation_exports.h"

using namespace olmix;

OperationBuffers olmix::classicBuffers;

static_assert(sizeof(OlmixSession) <= UINT32_MAX);

uint32_t OLMIX_CALL OLMIX_SessionSize(void) { return sizeof(OlmixSession); }

OlmixSession* OLMIX_CALL OLMIX_SessionInit(void* memory, uint32_t size, LinkHandle link) {
    if (memory == nullptr || reinterpret_cast<uintptr_t>(memory) % alignof(OlmixSession) != 0 ||
        size < sizeof(OlmixSession)) {
        return nullptr;
    }
    // Placement in the caller's memory, every buffer zero as the classic
    // exports' are at load.
    OlmixSession* session = new (memory) OlmixSession{};
    session->link = link;
    return session;
}
