// SPDX-License-Identifier: MIT
// The exports: each operation of core/operations.h once as a classic export,
// on the process-wide buffers, and once as a session export, on the
// session's buffers; and the layout of a session in the caller's memory.
#include <cstdint>
#include <new>

#include "core/operations.h"

using namespace olmix;

namespace {

// The buffers of the classic exports, zero at load.
OperationBuffers processBuffers;

}  // namespace

#define OLMIX_PARAMETERS(...) __VA_ARGS__

#define OLMIX_CLASSIC_EXPORT(classic, session, parameters, call)                  \
    StatusWord OLMIX_CALL classic(LinkHandle link, OLMIX_PARAMETERS parameters) { \
        [[maybe_unused]] OperationBuffers& buffers = processBuffers;              \
        return call;                                                              \
    }

#define OLMIX_SESSION_EXPORT(classic, session, parameters, call)                  \
    StatusWord OLMIX_CALL session(OlmixSession* s, OLMIX_PARAMETERS parameters) { \
        [[maybe_unused]] OperationBuffers& buffers = s->buffers;                  \
        const LinkHandle link = s->link;                                          \
        return call;                                                              \
    }

OLMIX_OPERATIONS(OLMIX_CLASSIC_EXPORT)
OLMIX_OPERATIONS(OLMIX_SESSION_EXPORT)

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
