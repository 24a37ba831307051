// SPDX-License-Identifier: MIT
// The request/reply exchange that every operation runs: fill the request,
// send it, poll for the reply, apply the operation's copy rule and return
// its success form. An operation supplies only its values (`Operation`),
// its buffers, and its own fill and copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/link.h"
#include "core/wire.h"

// Compiled into each caller: an operation's body goes into both of its
// exports, and a helper that several operations share into each operation,
// so that every export folds its own constant values in.
#define OLMIX_ALWAYS_INLINE [[gnu::always_inline]] inline

namespace olmix {

inline constexpr uint8_t kReadRequest = 0x38;
inline constexpr uint8_t kWriteRequest = 0x39;
// A reply's code is the request's code plus this.
inline constexpr uint8_t kReplyCodeDistance = 0x30;

// The link library's status for "no reply yet".
inline constexpr uint16_t kLinkPending = 6;

inline constexpr uint16_t kModeSendOnly = 1;
inline constexpr uint16_t kModeReceiveOnly = 2;
inline constexpr uint16_t kModeSendReceive = 0;

inline constexpr uint16_t kStatusListLimit = 0xFFFD;
inline constexpr uint16_t kStatusTextLimit = 4;

// Offsets of the request header fields.
namespace req {
inline constexpr size_t kReserved = 0;
inline constexpr size_t kLength = 2;
inline constexpr size_t kRequestCode = 4;
inline constexpr size_t kPrefix1 = 5;
inline constexpr size_t kPrefix2 = 6;
inline constexpr size_t kPrefix3 = 7;
inline constexpr size_t kPrefix4 = 8;
inline constexpr size_t kPrefix5 = 9;
inline constexpr size_t kObjectCode = 11;
inline constexpr size_t kObjectIndex = 13;
inline constexpr size_t kQualifier = 15;
inline constexpr size_t kCount = 16;
inline constexpr size_t kBody = 18;
// A fixed read counts the two bytes behind `count`.
inline constexpr uint16_t kFixedReadLength = 20;
}  // namespace req

// Offsets of the reply header fields.
namespace rep {
inline constexpr size_t kCapacity = 0;
inline constexpr size_t kLength = 2;
inline constexpr size_t kReplyCode = 4;
inline constexpr size_t kStatusHigh = 6;
inline constexpr size_t kStatusLow = 8;
inline constexpr size_t kData = 9;
// Capacity of every lasting reply buffer but the duplicated axes'.
inline constexpr uint16_t kStandardCapacity = 124;
}  // namespace rep

enum class CopyRule : uint8_t { CopyThenCheck, CheckThenCopy, NothingCopied };
enum class SuccessForm : uint8_t { ByteStatus, PairStatus };

struct Prefixes {
    uint8_t p1, p2, p3, p4;
    uint16_t p5;
};
inline constexpr Prefixes kStandardPrefixes{6, 1, 1, 22, 1};

// The constant values of one operation.
struct Operation {
    uint8_t requestCode;
    Prefixes prefixes;
    uint16_t objectCode;  // the caller's own in ReadOjectList and OLMIX_Position_OPOM
    uint8_t qualifier;
    uint16_t capacity;
    CopyRule copyRule;
    SuccessForm successForm;

    constexpr uint8_t expectedReplyCode() const { return static_cast<uint8_t>(requestCode + kReplyCodeDistance); }
};

// A fixed read with the standard prefixes: copy-then-check, capacity 124.
constexpr Operation fixed_read_operation(uint16_t objectCode, uint8_t qualifier = 0xFF,
                                         SuccessForm form = SuccessForm::ByteStatus) {
    return Operation{kReadRequest,           kStandardPrefixes,       objectCode, qualifier,
                     rep::kStandardCapacity, CopyRule::CopyThenCheck, form};
}

// An operation's lasting buffers, zero at load.
template <size_t RequestSize, size_t ReplySize = rep::kStandardCapacity>
struct MessageBuffers {
    static_assert(ReplySize >= rep::kData, "a reply buffer holds at least the reply header");
    uint8_t request[RequestSize];
    uint8_t reply[ReplySize];
};
using FixedReadBuffers = MessageBuffers<req::kFixedReadLength>;

// The header writes and the poll loop are defined here, inline, so that each
// operation compiles them with its own constant values folded in: called
// out of line they took half as long again as the work itself in a fixed
// read (bench/).

// Writes the header, offsets 0 to 17. Nothing behind it is touched.
OLMIX_ALWAYS_INLINE void put_request_header(uint8_t* request, const Operation& op, uint16_t length, uint16_t objectCode,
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

// Gives up the rest of the time slice between two polls: a zero-length sleep.
void yield_time_slice();

// Steps of the exchange from the send to the arrival of a reply. `arrived`
// false: return `status` to the caller as it stands.
struct Transfer {
    bool arrived;
    uint16_t status;
};
OLMIX_ALWAYS_INLINE Transfer transfer(uint32_t link, uint32_t mode, const uint8_t* request, uint8_t* reply,
                                      uint16_t capacity, uint8_t expectedReplyCode) {
    const auto m = static_cast<uint16_t>(mode);
    if (m != kModeReceiveOnly) {
        const auto sent = static_cast<uint16_t>(LinkSend(link, request));
        if (sent != 0) return {false, sent};
        if (m == kModeSendOnly) return {false, 0};
    }
    // Written once: the link library reads it on every poll.
    wire::put_u16(reply + rep::kCapacity, capacity);
    for (;;) {
        const auto received = static_cast<uint16_t>(LinkReceive(link, reply, expectedReplyCode));
        if (received == 0) return {true, 0};
        if (received != kLinkPending) return {false, received};
        yield_time_slice();
    }
}

// The copy rule and the success form, applied to a reply that has arrived.
template <class Copy>
OLMIX_ALWAYS_INLINE uint16_t conclude(const Operation& op, const uint8_t* reply, Copy&& copy) {
    const uint8_t code = reply[rep::kReplyCode];
    const bool expected = code == op.expectedReplyCode();
    if (op.copyRule == CopyRule::CopyThenCheck || (op.copyRule == CopyRule::CheckThenCopy && expected)) {
        copy(reply);
    }
    if (!expected) return code;
    if (op.successForm == SuccessForm::PairStatus) {
        return static_cast<uint16_t>((reply[rep::kStatusHigh] << 8) | reply[rep::kStatusLow]);
    }
    return reply[rep::kStatusLow];
}

// The exchange of a filled request.
template <class Copy>
OLMIX_ALWAYS_INLINE uint16_t exchange(const Operation& op, uint32_t link, uint32_t mode, const uint8_t* request,
                                      uint8_t* reply, Copy&& copy) {
    const Transfer t = transfer(link, mode, request, reply, op.capacity, op.expectedReplyCode());
    if (!t.arrived) return t.status;
    return conclude(op, reply, copy);
}

inline constexpr auto kNoCopy = [](const uint8_t*) {};

// A fixed read: a 20-byte request with no body, then the exchange.
template <size_t ReplySize, class Copy>
OLMIX_ALWAYS_INLINE uint16_t fixed_read(const Operation& op, MessageBuffers<req::kFixedReadLength, ReplySize>& buffers,
                                        uint32_t link, uint32_t mode, uint16_t objectCode, uint16_t objectIndex,
                                        uint16_t count, Copy&& copy) {
    put_request_header(buffers.request, op, req::kFixedReadLength, objectCode, objectIndex, count);
    return exchange(op, link, mode, buffers.request, buffers.reply, copy);
}

// Length of a zero-terminated text, measured no further than `limit + 1`
// characters: enough to tell whether it exceeds `limit`.
// memchr stops at the first match, so nothing behind the terminator is read.
inline size_t bounded_text_length(const char* text, size_t limit) {
    const void* end = std::memchr(text, '\0', limit + 1);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : limit + 1;
}

}  // namespace olmix
