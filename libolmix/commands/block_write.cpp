// SPDX-License-Identifier: MIT
// The block write: one program block in a request of fixed size, the text
// split into a lead character and a counted rest. It has no mode: every call
// sends, then waits for the controller's verdict.
#include <cstring>

#include "exports/operation_exports.h"

using namespace olmix;

namespace {

constexpr Operation kWriteBloc2{kWriteRequest,           kStandardPrefixes,      37, 0x80, rep::kStandardCapacity,
                                CopyRule::NothingCopied, SuccessForm::ByteStatus};

// Body offsets; `longValue` fills offsets 16 to 19, its low half where the
// header's `count` lies.
constexpr size_t kLongValue = req::kCount;
constexpr size_t kFirstWord = 20;
constexpr size_t kSecondWord = 22;
constexpr size_t kReservedWord = 24;
constexpr size_t kLeadChar = 26;
constexpr size_t kRestLength = 27;
constexpr size_t kRestText = 28;
constexpr size_t kRestTextBytes = kBlockRequestLength - kRestText;
static_assert(kRestTextBytes + 1 == OLMIX_MAX_BLOCK_TEXT);

OLMIX_ALWAYS_INLINE StatusWord write_bloc2(BlockWriteBuffers& b, LinkHandle link, uint32_t longValue,
                                           uint32_t firstWord, uint32_t secondWord, const char* text) {
    // An empty text has no lead character, and a longer one than the block
    // holds would have to be cut into a block the caller did not ask for.
    const size_t n = bounded_text_length(text, OLMIX_MAX_BLOCK_TEXT);
    if (n == 0 || n > OLMIX_MAX_BLOCK_TEXT) return kStatusTextLimit;

    using namespace wire;
    uint8_t* request = b.writeBloc2.request;
    put_request_header(request, kWriteBloc2, kBlockRequestLength, kWriteBloc2.objectCode, 0,
                       static_cast<uint16_t>(longValue));
    put_u32(request + kLongValue, longValue);
    put_u16(request + kFirstWord, firstWord);
    put_u16(request + kSecondWord, secondWord);
    put_u16(request + kReservedWord, 0);
    put_u8(request + kLeadChar, static_cast<uint8_t>(text[0]));
    put_u8(request + kRestLength, static_cast<uint32_t>(n - 1));
    // Zeroed whole first, so nothing of an earlier, longer text survives. A
    // copy of zeros: a memset of a buffer whose alignment the compiler does
    // not know (a session's) became a slow string instruction.
    static constexpr uint8_t kNoText[kRestTextBytes] = {};
    std::memcpy(request + kRestText, kNoText, kRestTextBytes);
    std::memcpy(request + kRestText, text + 1, n - 1);

    return exchange(kWriteBloc2, link, kModeSendReceive, request, b.writeBloc2.reply, kNoCopy);
}

}  // namespace

// The exports, classic and session, each pair running the one body above.
// clang-format off
OLMIX_EXPORTS(OLMIX_WriteBloc2, OLMIX_Session_WriteBloc2,
              (uint32_t longValue, uint32_t firstWord, uint32_t secondWord, const char* text),
              write_bloc2(buffers.blockWrite, link, longValue, firstWord, secondWord, text))
// clang-format on
