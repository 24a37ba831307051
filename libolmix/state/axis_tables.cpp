// SPDX-License-Identifier: MIT
// Axis tables: fixed-length tables of tagged values (OP and OM positions, end
// of block, circle, tool direction, spindle). Every successful receive writes
// all of an operation's records from fixed reply offsets; the reply's length
// is not consulted, so a group the reply did not carry yields what an earlier
// reply left in the buffer.
#include "exports/operation_exports.h"

using namespace olmix;
using wire::get_u32;

namespace {

// Packed reply groups: a tag byte, then one or three little-endian u32.
constexpr size_t kOneValueGroup = 5;
// One tag byte and three u32 make 1 + 3 * 4 = 13 bytes. Groups are packed back to back, so this is
// also the distance from one record to the next.
constexpr size_t kThreeValueGroup = 13;

constexpr size_t kPositionRecords = 9;
// Sent as the object code by the OP and OM calls; request and copy are otherwise the same for
// both.
constexpr uint16_t kPositionOP = 17;
constexpr uint16_t kPositionOM = 18;

// A reply of the full standard capacity has to fit as well, so the special size may exceed that
// capacity but not fall below it.
static_assert(kPositionReplySize >= rep::kStandardCapacity);

// The object code travels from the caller; this one is never sent.
constexpr Operation kPosition = fixed_read_operation(0);
// The argument is the object code. tagged_value_table takes it back out of the Operation, so each
// of these four codes is written only here.
constexpr Operation kEndBlock = fixed_read_operation(7);
constexpr Operation kCircle = fixed_read_operation(8);
constexpr Operation kToolDirection = fixed_read_operation(9);
constexpr Operation kSpindle = fixed_read_operation(10);

// Data starts at offset 9, so nine groups take 9 + 9 * 13 = 126 bytes, exactly the buffer. A tenth
// record or a wider group fails to build until kPositionReplySize grows.
static_assert(sizeof(AxisTableBuffers::position.reply) >= rep::kData + kPositionRecords * kThreeValueGroup,
              "the position reply buffer covers all nine groups");

// Records fixes at compile time how many groups are copied, and so how many elements the caller's
// array must have; neither the caller nor the reply supplies a count. Only the low 16 bits of
// index are sent: 65537 asks for index 1.
template <size_t Records>
OLMIX_ALWAYS_INLINE uint16_t tagged_value_table(const Operation& op, FixedReadBuffers& buffers, uint32_t link,
                                                uint32_t index, TaggedValue* records, uint32_t mode) {
    static_assert(rep::kData + Records * kOneValueGroup <= sizeof(buffers.reply),
                  "the reply buffer covers every group the table reads");
    // The count sent is 1 however many records are copied: the table's length belongs to the copy,
    // not to the request.
    return fixed_read(op, buffers, link, mode, op.objectCode, static_cast<uint16_t>(index), 1,
                      [&](const uint8_t* reply) {
                          for (size_t k = 0; k < Records; ++k) {
                              // For k = 2 the group starts at 9 + 2 * 5 = 19: the tag is byte 19
                              // and the value bytes 20 to 23.
                              const uint8_t* group = reply + rep::kData + k * kOneValueGroup;
                              records[k].tag = group[0];
                              records[k].value = get_u32(group + 1);
                          }
                      });
}

// Backs all three position calls. The caller's object code is cut to 16 bits and otherwise sent as
// given; the reply is unpacked the same way for every code, into nine records that the caller must
// provide.
OLMIX_ALWAYS_INLINE StatusWord position_opom(AxisTableBuffers& b, LinkHandle link, uint32_t index,
                                             TaggedTriple* records, uint32_t mode, uint32_t objectCode) {
    return fixed_read(kPosition, b.position, link, mode, static_cast<uint16_t>(objectCode),
                      static_cast<uint16_t>(index), 1, [&](const uint8_t* reply) {
                          for (size_t k = 0; k < kPositionRecords; ++k) {
                              const uint8_t* group = reply + rep::kData + k * kThreeValueGroup;
                              records[k].tag = group[0];
                              records[k].value1 = get_u32(group + 1);
                              records[k].value2 = get_u32(group + 5);
                              // The last group starts at 9 + 8 * 13 = 113, so its value3 takes
                              // bytes 122 to 125, the end of the buffer.
                              records[k].value3 = get_u32(group + 9);
                          }
                      });
}

OLMIX_ALWAYS_INLINE StatusWord position_op(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedTriple* records,
                                           uint32_t mode) {
    return position_opom(b, link, index, records, mode, kPositionOP);
}

OLMIX_ALWAYS_INLINE StatusWord position_om(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedTriple* records,
                                           uint32_t mode) {
    return position_opom(b, link, index, records, mode, kPositionOM);
}

// The caller's array needs nine elements; the copy reads reply bytes 9 to 53.
OLMIX_ALWAYS_INLINE StatusWord end_block(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedValue* records,
                                         uint32_t mode) {
    return tagged_value_table<9>(kEndBlock, b.endBlock, link, index, records, mode);
}

OLMIX_ALWAYS_INLINE StatusWord circle(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedValue* records,
                                      uint32_t mode) {
    return tagged_value_table<4>(kCircle, b.circle, link, index, records, mode);
}

// Three records, the shortest of these tables: the copy ends at reply byte 23.
OLMIX_ALWAYS_INLINE StatusWord tool_direction(AxisTableBuffers& b, LinkHandle link, uint32_t index,
                                              TaggedValue* records, uint32_t mode) {
    return tagged_value_table<3>(kToolDirection, b.toolDirection, link, index, records, mode);
}

// Has the four-record shape of circle but a buffer of its own, so neither read disturbs the
// other's reply.
OLMIX_ALWAYS_INLINE StatusWord spindle(AxisTableBuffers& b, LinkHandle link, uint32_t index, TaggedValue* records,
                                       uint32_t mode) {
    return tagged_value_table<4>(kSpindle, b.spindle, link, index, records, mode);
}

}  // namespace

// The exports, classic and session, each pair running the one body above.
// clang-format off
OLMIX_EXPORTS(OLMIX_Position_OPOM, OLMIX_Session_Position_OPOM,
              (uint32_t index, TaggedTriple* records, uint32_t mode, uint32_t objectCode),
              position_opom(buffers.axisTables, link, index, records, mode, objectCode))
OLMIX_EXPORTS(OLMIX_Position_OP, OLMIX_Session_Position_OP, (uint32_t index, TaggedTriple* records, uint32_t mode),
              position_op(buffers.axisTables, link, index, records, mode))
OLMIX_EXPORTS(OLMIX_Position_OM, OLMIX_Session_Position_OM, (uint32_t index, TaggedTriple* records, uint32_t mode),
              position_om(buffers.axisTables, link, index, records, mode))
OLMIX_EXPORTS(OLMIX_End_Block, OLMIX_Session_End_Block, (uint32_t index, TaggedValue* records, uint32_t mode),
              end_block(buffers.axisTables, link, index, records, mode))
OLMIX_EXPORTS(OLMIX_Circle, OLMIX_Session_Circle, (uint32_t index, TaggedValue* records, uint32_t mode),
              circle(buffers.axisTables, link, index, records, mode))
OLMIX_EXPORTS(OLMIX_Tool_Direction, OLMIX_Session_Tool_Direction, (uint32_t index, TaggedValue* records, uint32_t mode),
              tool_direction(buffers.axisTables, link, index, records, mode))
OLMIX_EXPORTS(OLMIX_Spindle, OLMIX_Session_Spindle, (uint32_t index, TaggedValue* records, uint32_t mode),
              spindle(buffers.axisTables, link, index, records, mode))
// clang-format on
