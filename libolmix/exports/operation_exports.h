// SPDX-License-Identifier: MIT
// What the exports of every operation stand on: the buffers of every family,
// the layout of a session, and the macro that makes an operation's two
// exports from its one body. The classic export runs the body on the
// process-wide buffers, the session export on the session's own. Each
// family's file writes its exports with it, by name, beside their bodies.
#pragma once

#include <cstdint>

#include "commands/block_write.h"
#include "olmix/olmix.h"
#include "state/axis_tables.h"
#include "state/controller_identity.h"
#include "state/duplicated_axes.h"
#include "state/program_state.h"
#include "state/scalar_reads.h"
#include "variables/object_lists.h"

namespace olmix {

// The lasting buffers of every operation, one group per family.
struct OperationBuffers {
    ObjectListBuffers objectLists;
    ScalarReadBuffers scalarReads;
    ProgramStateBuffers programState;
    AxisTableBuffers axisTables;
    ControllerIdentityBuffers identity;
    DuplicatedAxesBuffers duplicatedAxes;
    BlockWriteBuffers blockWrite;
};

// The buffers of the classic exports, zero at load.
extern OperationBuffers classicBuffers;

}  // namespace olmix

struct alignas(OLMIX_SESSION_ALIGNMENT) OlmixSession {
    LinkHandle link;
    olmix::OperationBuffers buffers;
};

#define OLMIX_PARAMETERS(...) __VA_ARGS__

// Both exports of one operation: `classic` and `session` are the exported
// names, `parameters` the arguments behind the link (or the session), and
// `call` the operation's body run on `buffers` and `link`.
#define OLMIX_EXPORTS(classic, session, parameters, call)                          \
    StatusWord OLMIX_CALL classic(LinkHandle link, OLMIX_PARAMETERS parameters) {  \
        [[maybe_unused]] olmix::OperationBuffers& buffers = olmix::classicBuffers; \
        return call;                                                               \
    }                                                                              \
    StatusWord OLMIX_CALL session(OlmixSession* s, OLMIX_PARAMETERS parameters) {  \
        [[maybe_unused]] olmix::OperationBuffers& buffers = s->buffers;            \
        const LinkHandle link = s->link;                                           \
        return call;                                                               \
    }
