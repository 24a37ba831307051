// SPDX-License-Identifier: MIT
// Scalar state reads: one small, fixed piece of controller state each, read
// from fixed reply offsets whatever the reply's length says.
#include <cstring>

#include "exports/operation_exports.h"

using namespace olmix;
using wire::get_u16;
using wire::get_u32;

namespace {

// Nine small state reads share one scheme: a constant Operation names the object, and a lambda
// picks the fields out of the reply at fixed offsets from rep::kData, which is 9. An export enters
// one of the functions below, which hands both to fixed_read together with its own member of
// ScalarReadBuffers and returns the status that comes back. Eight of the reads go through
// scalar_read, which asks for a single item; the current line read passes its caller's count
// instead. Two different reads do not share a buffer, so only calls of the same read on the same
// ScalarReadBuffers meet in one.
constexpr Operation kEquivAddress = fixed_read_operation(1);
constexpr Operation kAccModulation = fixed_read_operation(11);
constexpr Operation kAngularShift = fixed_read_operation(12);
constexpr Operation kMark = fixed_read_operation(13);
constexpr Operation kMirror = fixed_read_operation(14);
constexpr Operation kPhysicalAxes = fixed_read_operation(26);
// Unlike its neighbours, this operation states its second argument and its success form instead of
// taking the defaults of fixed_read_operation, so a change to those defaults does not reach it.
constexpr Operation kAxesData3 = fixed_read_operation(34, 0xFF, SuccessForm::PairStatus);
constexpr Operation kMirror2 = fixed_read_operation(35);
constexpr Operation kCurrentLine = fixed_read_operation(36);

// Fixes the count at 1 and takes the object code from the operation itself. The index goes out as
// its low 16 bits, so 65539 asks for index 3 just as 3 does.
template <class Copy>
OLMIX_ALWAYS_INLINE uint16_t scalar_read(const Operation& op, FixedReadBuffers& buffers, uint32_t link, uint32_t index,
                                         uint32_t mode, Copy&& copy) {
    return fixed_read(op, buffers, link, mode, op.objectCode, static_cast<uint16_t>(index), 1, copy);
}

OLMIX_ALWAYS_INLINE StatusWord equiv_address(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint8_t* address,
                                             uint32_t mode) {
    return scalar_read(kEquivAddress, b.equivAddress, link, index, mode, [&](const uint8_t* reply) {
        // The size is a constant and not the reply's length, so the caller's array must hold
        // OLMIX_EQUIV_ADDRESS_BYTES bytes however short the reply is.
        std::memcpy(address, reply + rep::kData, OLMIX_EQUIV_ADDRESS_BYTES);
    });
}

OLMIX_ALWAYS_INLINE StatusWord acc_modulation(ScalarReadBuffers& b, LinkHandle link, uint32_t index,
                                              uint8_t* modulation, uint32_t mode) {
    return scalar_read(kAccModulation, b.accModulation, link, index, mode,
                       [&](const uint8_t* reply) { *modulation = reply[rep::kData]; });
}

OLMIX_ALWAYS_INLINE StatusWord angular_shift(ScalarReadBuffers& b, LinkHandle link, uint32_t index, TaggedValue* shift,
                                             uint32_t mode) {
    return scalar_read(kAngularShift, b.angularShift, link, index, mode, [&](const uint8_t* reply) {
        // The tag is the byte at offset 9 and the value the four bytes at 10 to 13. Taking each
        // field by itself keeps the result independent of any padding between the two in
        // TaggedValue.
        shift->tag = reply[rep::kData];
        shift->value = get_u32(reply + rep::kData + 1);
    });
}

OLMIX_ALWAYS_INLINE StatusWord mark(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint16_t* marks,
                                    uint32_t mode) {
    return scalar_read(kMark, b.mark, link, index, mode, [&](const uint8_t* reply) {
        // Word k lies at offset 9 + 2k, so 9, 11 and so on. The caller's array needs room for
        // OLMIX_MARK_WORDS words, since the loop fills that many.
        for (size_t k = 0; k < OLMIX_MARK_WORDS; ++k) marks[k] = get_u16(reply + rep::kData + 2 * k);
    });
}

OLMIX_ALWAYS_INLINE StatusWord mirror(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint8_t* mirrorByte,
                                      uint32_t mode) {
    return scalar_read(kMirror, b.mirror, link, index, mode,
                       [&](const uint8_t* reply) { *mirrorByte = reply[rep::kData]; });
}

OLMIX_ALWAYS_INLINE StatusWord physical_axes(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint8_t* axes,
                                             uint32_t mode) {
    // The caller's array must hold OLMIX_PHYSICAL_AXES_BYTES bytes; that many are copied whatever
    // the index.
    return scalar_read(kPhysicalAxes, b.physicalAxes, link, index, mode,
                       [&](const uint8_t* reply) { std::memcpy(axes, reply + rep::kData, OLMIX_PHYSICAL_AXES_BYTES); });
}

OLMIX_ALWAYS_INLINE StatusWord axes_data3(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint16_t* axesData,
                                          uint32_t mode) {
    return scalar_read(kAxesData3, b.axesData3, link, index, mode,
                       [&](const uint8_t* reply) { *axesData = get_u16(reply + rep::kData); });
}

OLMIX_ALWAYS_INLINE StatusWord current_line(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint32_t count,
                                            CurrentLineRecord* line, uint32_t mode) {
    // Calls fixed_read directly because the count is the caller's here. Index and count are both
    // cut to 16 bits, and whatever the count, the lambda fills a single record.
    return fixed_read(kCurrentLine, b.currentLine, link, mode, kCurrentLine.objectCode, static_cast<uint16_t>(index),
                      static_cast<uint16_t>(count), [&](const uint8_t* reply) {
                          // The record takes eight bytes: value1 from offsets 9 to 12, word1 from
                          // 13 and 14, word2 from 15 and 16.
                          line->value1 = get_u32(reply + rep::kData);
                          line->word1 = get_u16(reply + rep::kData + 4);
                          line->word2 = get_u16(reply + rep::kData + 6);
                      });
}

// The controller sends this one word most significant byte first.
OLMIX_ALWAYS_INLINE StatusWord mirror2(ScalarReadBuffers& b, LinkHandle link, uint32_t index, uint16_t* mirrorWord,
                                       uint32_t mode) {
    // Bytes 0x12 0x34 give 0x1234 here; the little-endian get_u16 of the other reads would give
    // 0x3412.
    return scalar_read(kMirror2, b.mirror2, link, index, mode,
                       [&](const uint8_t* reply) { *mirrorWord = wire::get_u16_be(reply + rep::kData); });
}

}  // namespace

// The exports, classic and session, each pair running the one body above.
// clang-format off
OLMIX_EXPORTS(OLMIX_Equiv_Address, OLMIX_Session_Equiv_Address, (uint32_t index, uint8_t* address, uint32_t mode),
              equiv_address(buffers.scalarReads, link, index, address, mode))
OLMIX_EXPORTS(OLMIX_Acc_Modulation, OLMIX_Session_Acc_Modulation, (uint32_t index, uint8_t* modulation, uint32_t mode),
              acc_modulation(buffers.scalarReads, link, index, modulation, mode))
OLMIX_EXPORTS(OLMIX_Angular_Shift, OLMIX_Session_Angular_Shift, (uint32_t index, TaggedValue* shift, uint32_t mode),
              angular_shift(buffers.scalarReads, link, index, shift, mode))
OLMIX_EXPORTS(OLMIX_Mark, OLMIX_Session_Mark, (uint32_t index, uint16_t* marks, uint32_t mode),
              mark(buffers.scalarReads, link, index, marks, mode))
OLMIX_EXPORTS(OLMIX_Mirror, OLMIX_Session_Mirror, (uint32_t index, uint8_t* mirrorByte, uint32_t mode),
              mirror(buffers.scalarReads, link, index, mirrorByte, mode))
OLMIX_EXPORTS(OLMIX_Physical_Axes, OLMIX_Session_Physical_Axes, (uint32_t index, uint8_t* axes, uint32_t mode),
              physical_axes(buffers.scalarReads, link, index, axes, mode))
OLMIX_EXPORTS(OLMIX_AxesData3, OLMIX_Session_AxesData3, (uint32_t index, uint16_t* axesData, uint32_t mode),
              axes_data3(buffers.scalarReads, link, index, axesData, mode))
OLMIX_EXPORTS(OLMIX_Current_Line, OLMIX_Session_Current_Line,
              (uint32_t index, uint32_t count, CurrentLineRecord* line, uint32_t mode),
              current_line(buffers.scalarReads, link, index, count, line, mode))
OLMIX_EXPORTS(OLMIX_Mirror2, OLMIX_Session_Mirror2, (uint32_t index, uint16_t* mirrorWord, uint32_t mode),
              mirror2(buffers.scalarReads, link, index, mirrorWord, mode))
// clang-format on
