// SPDX-License-Identifier: MIT
// Controller identity: the controller's name object and its system word list.
#include <algorithm>
#include <cstring>

#include "exports/operation_exports.h"

using namespace olmix;
using wire::get_u16;

namespace {

// The name object, read at instance 1 (the rename writes instance 0).
constexpr Operation kCNName = fixed_read_operation(24, 2);
constexpr uint16_t kCNNameIndex = 1;

// The system word list is object 2 addressed with prefixes of its own; with
// the standard prefixes the same object code means the L variables.
constexpr Prefixes kSystemPrefixes{6, 0, 1, 21, 0};
constexpr Operation kCNCSystem{
    kReadRequest, kSystemPrefixes, 2, 0xFF, rep::kStandardCapacity, CopyRule::CopyThenCheck, SuccessForm::ByteStatus};

// Reply layout of the system word list: two bytes nobody reads, the word
// count, then the words.
constexpr size_t kWordCountAt = rep::kData + 2;
constexpr size_t kFirstWordAt = kWordCountAt + 2;
// Words that fit behind the count within the announced capacity.
constexpr uint16_t kMaxSystemWords = (rep::kStandardCapacity - kFirstWordAt) / 2;
static_assert(kMaxSystemWords == 55 && kMaxSystemWords + 1 == OLMIX_CNC_SYSTEM_MAX_WORDS);

// All nine bytes, whatever the first one or the reply's length says.
OLMIX_ALWAYS_INLINE StatusWord cn_name(ControllerIdentityBuffers& b, LinkHandle link, uint8_t* name, uint32_t mode) {
    return fixed_read(kCNName, b.cnName, link, mode, kCNName.objectCode, kCNNameIndex, 0,
                      [&](const uint8_t* reply) { std::memcpy(name, reply + rep::kData, OLMIX_CN_NAME_BYTES); });
}

// The count comes from the controller and may promise more words than a
// reply can hold: only the words that fit are copied, and entry 0 tells the
// caller how many those are, so it never points past what was written.
OLMIX_ALWAYS_INLINE StatusWord cnc_system(ControllerIdentityBuffers& b, LinkHandle link, uint16_t* words,
                                          uint32_t mode) {
    return fixed_read(kCNCSystem, b.cncSystem, link, mode, kCNCSystem.objectCode, 0, 1, [&](const uint8_t* reply) {
        const uint16_t copied = std::min(get_u16(reply + kWordCountAt), kMaxSystemWords);
        words[0] = copied;
        for (size_t i = 0; i < copied; ++i) words[1 + i] = get_u16(reply + kFirstWordAt + 2 * i);
    });
}

}  // namespace

// The exports, classic and session, each pair running the one body above.
// clang-format off
OLMIX_EXPORTS(OLMIX_CN_Name, OLMIX_Session_CN_Name, (uint8_t* name, uint32_t mode),
              cn_name(buffers.identity, link, name, mode))
OLMIX_EXPORTS(OLMIX_CNC_System, OLMIX_Session_CNC_System, (uint16_t* words, uint32_t mode),
              cnc_system(buffers.identity, link, words, mode))
// clang-format on
