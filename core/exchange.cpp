/*
 * Writes the fixed header of a request and carries one exchange over the link. A request whose
 * header and further fields are complete goes to transfer, which sends it, polls for the reply and
 * returns whether a reply arrived together with the link's status. Nothing is kept here between
 * calls, so a send-only call and a later receive-only call meet only in the link.
 */
#include "core/exchange.h"

#include "core/link.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace olmix {

namespace {

// Gives up the rest of the time slice between two polls: a zero-length sleep.
void yield_time_slice() {
#if defined(_WIN32)
    Sleep(0);
#else
    sched_yield();
#endif
}

}  // namespace

void put_request_header(uint8_t* request, const Operation& op, uint16_t length, uint16_t objectCode,
                        uint16_t objectIndex, uint16_t count) {
    using namespace wire;
    put_u16(request + req::kReserved, 0);
    put_u16(request + req::kLength, length);
    put_u8(request + req::kRequestCode, op.requestCode);
    put_u8(request + req::kPrefix1, op.prefixes.p1);
    put_u8(request + req::kPrefix2, op.prefixes.p2);
    put_u8(request + req::kPrefix3, op.prefixes.p3);
    put_u8(request + req::kPrefix4, op.prefixes.p4);
    put_u16(request + req::kPrefix5, op.prefixes.p5);
    put_u16(request + req::kObjectCode, objectCode);
    put_u16(request + req::kObjectIndex, objectIndex);
    put_u8(request + req::kQualifier, op.qualifier);
    put_u16(request + req::kCount, count);
}

Transfer transfer(uint32_t link, uint32_t mode, const uint8_t* request, uint8_t* reply, uint16_t capacity,
                  uint8_t expectedReplyCode) {
    // Only the low 16 bits of the mode count: 0x10000 acts as 0.
    const auto m = static_cast<uint16_t>(mode);
    if (m != kModeReceiveOnly) {
        const auto sent = static_cast<uint16_t>(LinkSend(link, request));
        // A failed send ends the exchange before the reply buffer is touched.
        if (sent != 0) return {false, sent};
        // No reply, yet no failure: status 0 alone doesn't mean that the reply buffer was filled.
        if (m == kModeSendOnly) return {false, 0};
    }
    // Written once: the link library reads it on every poll.
    wire::put_u16(reply + rep::kCapacity, capacity);
    // No limit of its own: the loop runs until the link reports something other than pending.
    for (;;) {
        const auto received = static_cast<uint16_t>(LinkReceive(link, reply, expectedReplyCode));
        if (received == 0) return {true, 0};
        if (received != kLinkPending) return {false, received};
        yield_time_slice();
    }
}

}  // namespace olmix
