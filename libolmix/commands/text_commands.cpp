// SPDX-License-Identifier: MIT
// Text commands: a short text sent to the controller in a write request,
// answered by a data-less reply. Unlike every other operation these build
// both messages in storage of the call, so calls may overlap, the same
// command included.
#include <algorithm>
#include <cstring>

#include "core/exchange.h"
#include "exports/operation_exports.h"

using namespace olmix;

namespace {

constexpr uint16_t kTextReplyCapacity = 9;

constexpr Operation text_operation(uint16_t objectCode, uint8_t qualifier, Prefixes prefixes = kStandardPrefixes) {
    return Operation{
        kWriteRequest,          prefixes, objectCode, qualifier, kTextReplyCapacity, CopyRule::NothingCopied,
        SuccessForm::PairStatus};
}

// Where the text's count travels: in the header's `count` field, or in a body
// byte directly in front of the characters (the header's `count` then carries
// a value of its own).
enum class CountPlace : uint8_t { HeaderCount, BodyByte };

struct TextCommand {
    Operation op;
    uint16_t objectIndex;
    CountPlace countPlace;
    size_t charactersAt;
    size_t limit;
};

constexpr TextCommand kDialWithModes{text_operation(20, 0xFF), 0, CountPlace::HeaderCount, req::kBody,
                                     OLMIX_MAX_DIAL_TEXT};
constexpr TextCommand kDialWithModes2{text_operation(29, 0xFF), 0xFFFF, CountPlace::HeaderCount, req::kBody,
                                      OLMIX_MAX_DIAL_TEXT};
// countValue at 16, firstValue at 18, secondValue at 22, textCount at 26.
constexpr size_t kIsoFirstValue = 18;
constexpr size_t kIsoSecondValue = 22;
constexpr TextCommand kIsoRename{text_operation(27, 2, Prefixes{8, 0, 1, 22, 1}), 0, CountPlace::BodyByte, 27,
                                 OLMIX_MAX_DIAL_TEXT};
constexpr TextCommand kCncRename{text_operation(24, 2), 0, CountPlace::BodyByte, req::kBody + 1, OLMIX_MAX_NAME_TEXT};

constexpr size_t longest_message(const TextCommand& c) { return c.charactersAt + c.limit; }
constexpr size_t kLongestTextMessage = std::max({longest_message(kDialWithModes), longest_message(kDialWithModes2),
                                                 longest_message(kIsoRename), longest_message(kCncRename)});

// The one path of all four: limit, fill in the call's storage, exchange.
// `headerCount` is the header's `count` where the text's count lies in the
// body; `fillValues` writes any body fields in front of the text's count.
template <class FillValues>
OLMIX_ALWAYS_INLINE uint16_t send_text(const TextCommand& c, uint32_t link, uint32_t mode, const char* text,
                                       uint16_t headerCount, FillValues&& fillValues) {
    const size_t n = bounded_text_length(text, c.limit);
    if (n > c.limit) return kStatusTextLimit;

    // The longest message and its terminator; zero so that nothing of the
    // stack travels behind the text.
    uint8_t request[kLongestTextMessage + 1] = {};
    uint8_t reply[kTextReplyCapacity] = {};

    const bool countInHeader = c.countPlace == CountPlace::HeaderCount;
    put_request_header(request, c.op, static_cast<uint16_t>(c.charactersAt + n), c.op.objectCode, c.objectIndex,
                       countInHeader ? static_cast<uint16_t>(n) : headerCount);
    fillValues(request);
    if (!countInHeader) wire::put_u8(request + c.charactersAt - 1, static_cast<uint32_t>(n));
    std::memcpy(request + c.charactersAt, text, n);
    request[c.charactersAt + n] = 0;  // behind the counted bytes

    return exchange(c.op, link, mode, request, reply, kNoCopy);
}

constexpr auto kNoValues = [](uint8_t*) {};

OLMIX_ALWAYS_INLINE StatusWord dial_with_modes(LinkHandle link, const char* text, uint32_t mode) {
    return send_text(kDialWithModes, link, mode, text, 0, kNoValues);
}

OLMIX_ALWAYS_INLINE StatusWord dial_with_modes_2(LinkHandle link, const char* text, uint32_t mode) {
    return send_text(kDialWithModes2, link, mode, text, 0, kNoValues);
}

OLMIX_ALWAYS_INLINE StatusWord iso_rename(LinkHandle link, uint32_t countValue, uint32_t firstValue,
                                          uint32_t secondValue, const char* text, uint32_t mode) {
    return send_text(kIsoRename, link, mode, text, static_cast<uint16_t>(countValue), [&](uint8_t* request) {
        wire::put_u32(request + kIsoFirstValue, firstValue);
        wire::put_u32(request + kIsoSecondValue, secondValue);
    });
}

OLMIX_ALWAYS_INLINE StatusWord cnc_rename(LinkHandle link, const char* text, uint32_t mode) {
    return send_text(kCncRename, link, mode, text, 0, kNoValues);
}

}  // namespace

// The exports, classic and session, each pair running the one body above.
// clang-format off
OLMIX_EXPORTS(OLMIX_DialWithModes, OLMIX_Session_DialWithModes, (const char* text, uint32_t mode),
              dial_with_modes(link, text, mode))
OLMIX_EXPORTS(OLMIX_DialWithModes_2, OLMIX_Session_DialWithModes_2, (const char* text, uint32_t mode),
              dial_with_modes_2(link, text, mode))
OLMIX_EXPORTS(OLMIX_ISO_Rename, OLMIX_Session_ISO_Rename,
              (uint32_t countValue, uint32_t firstValue, uint32_t secondValue, const char* text, uint32_t mode),
              iso_rename(link, countValue, firstValue, secondValue, text, mode))
OLMIX_EXPORTS(OLMIX_CNC_Rename, OLMIX_Session_CNC_Rename, (const char* text, uint32_t mode),
              cnc_rename(link, text, mode))
// clang-format on
