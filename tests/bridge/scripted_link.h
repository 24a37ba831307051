// SPDX-License-Identifier: MIT
// A link library that plays a script, standing in for a controller's in the
// bridge's tests: LinkSend and LinkReceive (ordinals 6 and 14 on Windows),
// OlmixLinkOpen for "scripted:N" (link handle N), and calls to set the
// script and to read what it was called with.
//
// The k-th request sent (from 0) plays step k of the script; requests past
// its end play the last step. A step's reply is ready `delayMs` after the
// send, and then only after `notYet` polls that found "not yet"; the receive
// answers `status`, and with 0 places a reply of `dataBytes` data bytes
// (each the request's number k, low byte) whose reply code is the request's
// plus 0x30, if it fits the capacity, else answers 0xFE03. `lengthField`,
// when not 0, is written as the reply's `length` in place of the true one.
// A receive takes the oldest request sent on its own link handle. Requests
// on the handle that the environment variable OLMIX_SCRIPTED_LINK_SILENT
// names never get a reply: a controller that does not answer, for a bridge
// in a process of its own.
#pragma once

#include <stdint.h>

#include "olmix/olmix.h"

#if defined(_WIN32)
#define SCRIPTED_LINK_API
#else
#define SCRIPTED_LINK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct ScriptedStep {
    uint32_t delayMs;
    uint32_t notYet;
    uint16_t status;
    uint16_t dataBytes;
    uint16_t lengthField;
};

struct ScriptedCalls {
    uint32_t sends;
    uint32_t receives;
    uint32_t lastHandle;
    uint16_t lastCapacity;      // of the last receive
    uint32_t lastExpectedCode;  // of the last receive
    uint8_t lastRequestCode;    // of the last send
};

typedef void(OLMIX_CALL* ScriptedLinkPlayFunction)(const struct ScriptedStep* steps, uint32_t n);
typedef void(OLMIX_CALL* ScriptedLinkCallsFunction)(struct ScriptedCalls* out);

/* Starts a script afresh: no request sent yet, no calls counted. */
SCRIPTED_LINK_API void OLMIX_CALL ScriptedLinkPlay(const struct ScriptedStep* steps, uint32_t n);
SCRIPTED_LINK_API void OLMIX_CALL ScriptedLinkCalls(struct ScriptedCalls* out);

#ifdef __cplusplus
}
#endif
