// SPDX-License-Identifier: MIT
// Every operation once, with the buffers it runs on. The classic exports run
// an operation on the process-wide buffers, the session exports on the
// session's own; both are made from the tables below, one for each family
// of operations, expanded in the file that defines the family's operations
// so that each export compiles its operation in.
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
    // The tables below name these members in their call text, so a renamed member must be changed
    // there as well. Text commands have no group: send_text builds its request and reply on the
    // stack.
    ObjectListBuffers objectLists;
    ScalarReadBuffers scalarReads;
    ProgramStateBuffers programState;
    AxisTableBuffers axisTables;
    ControllerIdentityBuffers identity;
    DuplicatedAxesBuffers duplicatedAxes;
    // 118 bytes of request and 124 of reply. Both outlast the call, which is why write_bloc2
    // clears the whole text field before it copies a new text in.
    BlockWriteBuffers blockWrite;
};

// The buffers of the classic exports, zero at load.
extern OperationBuffers classicBuffers;

}  // namespace olmix

// One link with its own full set of buffers, so calls on different sessions never write the same
// lasting buffer. Overlapping calls of one buffered operation on the same session do share its
// request and reply. The alignment also rounds the struct's size up to a multiple of
// OLMIX_SESSION_ALIGNMENT.
struct alignas(OLMIX_SESSION_ALIGNMENT) OlmixSession {
    LinkHandle link;
    // Of the same type as classicBuffers, so one body serves both kinds of export. MessageBuffers
    // has no member initialisers: its bytes are zero only where the session object was created
    // zeroed.
    olmix::OperationBuffers buffers;
};

// X(classic export, session export, parameters behind the link, the call of
// the operation on `buffers` and `link`).
// clang-format off
#define OLMIX_OBJECT_LIST_OPERATIONS(X) \
    X(ReadOjectList, OLMIX_Session_ReadOjectList, (uint32_t objectCode, uint32_t index, uint32_t count, const ObjectRef* list, uint32_t* valueArray, uint32_t mode), \
      read_object_list(buffers.objectLists, link, objectCode, index, count, list, valueArray, mode)) \
    X(OLMIX_ReadExxxxx, OLMIX_Session_ReadExxxxx, (uint32_t index, uint32_t count, const ObjectRef* list, uint32_t* valueArray, uint32_t mode), \
      read_e_parameters(buffers.objectLists, link, index, count, list, valueArray, mode)) \
    X(OLMIX_ReadLxxx, OLMIX_Session_ReadLxxx, (uint32_t index, uint32_t count, const ObjectRef* list, uint32_t* valueArray, uint32_t mode), \
      read_l_variables(buffers.objectLists, link, index, count, list, valueArray, mode)) \
    X(OLMIX_WriteE5E6, OLMIX_Session_WriteE5E6, (uint32_t index, uint32_t ref1, uint32_t ref2, uint32_t newValue, uint32_t mode), \
      write_e_parameter(buffers.objectLists, link, index, ref1, ref2, newValue, mode))

// No call here names `buffers`, which is why both export macros mark that reference as possibly
// unused.
#define OLMIX_TEXT_COMMAND_OPERATIONS(X) \
    X(OLMIX_DialWithModes, OLMIX_Session_DialWithModes, (const char* text, uint32_t mode), \
      dial_with_modes(link, text, mode)) \
    X(OLMIX_DialWithModes_2, OLMIX_Session_DialWithModes_2, (const char* text, uint32_t mode), \
      dial_with_modes_2(link, text, mode)) \
    X(OLMIX_ISO_Rename, OLMIX_Session_ISO_Rename, (uint32_t countValue, uint32_t firstValue, uint32_t secondValue, const char* text, uint32_t mode), \
      iso_rename(link, countValue, firstValue, secondValue, text, mode)) \
    X(OLMIX_CNC_Rename, OLMIX_Session_CNC_Rename, (const char* text, uint32_t mode), \
      cnc_rename(link, text, mode))

// Each parameter list and each call holds its commas inside parentheses, so the preprocessor
// passes it to X as one argument and a row has exactly four.
#define OLMIX_SCALAR_READ_OPERATIONS(X) \
    X(OLMIX_Equiv_Address, OLMIX_Session_Equiv_Address, (uint32_t index, uint8_t* address, uint32_t mode), \
      equiv_address(buffers.scalarReads, link, index, address, mode)) \
    X(OLMIX_Acc_Modulation, OLMIX_Session_Acc_Modulation, (uint32_t index, uint8_t* modulation, uint32_t mode), \
      acc_modulation(buffers.scalarReads, link, index, modulation, mode)) \
    X(OLMIX_Angular_Shift, OLMIX_Session_Angular_Shift, (uint32_t index, TaggedValue* shift, uint32_t mode), \
      angular_shift(buffers.scalarReads, link, index, shift, mode)) \
    X(OLMIX_Mark, OLMIX_Session_Mark, (uint32_t index, uint16_t* marks, uint32_t mode), \
      mark(buffers.scalarReads, link, index, marks, mode)) \
    X(OLMIX_Mirror, OLMIX_Session_Mirror, (uint32_t index, uint8_t* mirrorByte, uint32_t mode), \
      mirror(buffers.scalarReads, link, index, mirrorByte, mode)) \
    X(OLMIX_Physical_Axes, OLMIX_Session_Physical_Axes, (uint32_t index, uint8_t* axes, uint32_t mode), \
      physical_axes(buffers.scalarReads, link, index, axes, mode)) \
    X(OLMIX_AxesData3, OLMIX_Session_AxesData3, (uint32_t index, uint16_t* axesData, uint32_t mode), \
      axes_data3(buffers.scalarReads, link, index, axesData, mode)) \
    X(OLMIX_Current_Line, OLMIX_Session_Current_Line, (uint32_t index, uint32_t count, CurrentLineRecord* line, uint32_t mode), \
      current_line(buffers.scalarReads, link, index, count, line, mode)) \
    X(OLMIX_Mirror2, OLMIX_Session_Mirror2, (uint32_t index, uint16_t* mirrorWord, uint32_t mode), \
      mirror2(buffers.scalarReads, link, index, mirrorWord, mode))

// `index` and the count behind it are neighbours of the same type: swapping them in a call
// compiles without an error and only shows at run time. OLMIX_Comment has a `selector` and no
// count.
#define OLMIX_PROGRAM_STATE_OPERATIONS(X) \
    X(OLMIX_Program_Loop, OLMIX_Session_Program_Loop, (uint32_t index, uint32_t entryCount, ProgramLoopEntry* entries, uint32_t mode), \
      program_loop(buffers.programState, link, index, entryCount, entries, mode)) \
    X(OLMIX_Program_Tree, OLMIX_Session_Program_Tree, (uint32_t index, uint32_t entryCount, ProgramTreeEntry* entries, uint32_t mode), \
      program_tree(buffers.programState, link, index, entryCount, entries, mode)) \
    X(OLMIX_Function_G, OLMIX_Session_Function_G, (uint32_t index, uint32_t entryCount, FunctionGEntry* entries, uint32_t mode), \
      function_g(buffers.programState, link, index, entryCount, entries, mode)) \
    X(OLMIX_Function_M, OLMIX_Session_Function_M, (uint32_t index, uint32_t entryCount, FunctionMEntry* entries, uint32_t mode), \
      function_m(buffers.programState, link, index, entryCount, entries, mode)) \
    X(OLMIX_Current_Block, OLMIX_Session_Current_Block, (uint32_t index, uint32_t count, CurrentBlockRecord* block, uint32_t mode), \
      current_block(buffers.programState, link, index, count, block, mode)) \
    X(OLMIX_Comment, OLMIX_Session_Comment, (uint32_t selector, CommentRecord* record, uint32_t mode), \
      comment(buffers.programState, link, selector, record, mode))

// OLMIX_Position_OPOM is the one row with a parameter behind `mode`: the caller's own object code,
// also a uint32_t, so the compiler does not notice if the two are swapped.
#define OLMIX_AXIS_TABLE_OPERATIONS(X) \
    X(OLMIX_Position_OPOM, OLMIX_Session_Position_OPOM, (uint32_t index, TaggedTriple* records, uint32_t mode, uint32_t objectCode), \
      position_opom(buffers.axisTables, link, index, records, mode, objectCode)) \
    X(OLMIX_Position_OP, OLMIX_Session_Position_OP, (uint32_t index, TaggedTriple* records, uint32_t mode), \
      position_op(buffers.axisTables, link, index, records, mode)) \
    X(OLMIX_Position_OM, OLMIX_Session_Position_OM, (uint32_t index, TaggedTriple* records, uint32_t mode), \
      position_om(buffers.axisTables, link, index, records, mode)) \
    X(OLMIX_End_Block, OLMIX_Session_End_Block, (uint32_t index, TaggedValue* records, uint32_t mode), \
      end_block(buffers.axisTables, link, index, records, mode)) \
    X(OLMIX_Circle, OLMIX_Session_Circle, (uint32_t index, TaggedValue* records, uint32_t mode), \
      circle(buffers.axisTables, link, index, records, mode)) \
    X(OLMIX_Tool_Direction, OLMIX_Session_Tool_Direction, (uint32_t index, TaggedValue* records, uint32_t mode), \
      tool_direction(buffers.axisTables, link, index, records, mode)) \
    X(OLMIX_Spindle, OLMIX_Session_Spindle, (uint32_t index, TaggedValue* records, uint32_t mode), \
      spindle(buffers.axisTables, link, index, records, mode))

// These two take no index, and the output pointer comes without a size: the operation cannot tell
// how much room the caller gave, so the size in the public header binds the caller.
#define OLMIX_CONTROLLER_IDENTITY_OPERATIONS(X) \
    X(OLMIX_CN_Name, OLMIX_Session_CN_Name, (uint8_t* name, uint32_t mode), \
      cn_name(buffers.identity, link, name, mode)) \
    X(OLMIX_CNC_System, OLMIX_Session_CNC_System, (uint16_t* words, uint32_t mode), \
      cnc_system(buffers.identity, link, words, mode))

// `list` is input and const, `records` is output. `count` is all that tells the operation how many
// entries `list` has.
#define OLMIX_DUPLICATED_AXES_OPERATIONS(X) \
    X(OLMIX_Dupl_Axes, OLMIX_Session_Dupl_Axes, (uint32_t index, uint32_t count, const ObjectRef* list, DuplAxesRecord* records, uint32_t mode), \
      dupl_axes(buffers.duplicatedAxes, link, index, count, list, records, mode))

// No `mode` here: write_bloc2 passes kModeSendReceive itself, so a call that gets past the text
// limit sends once and, if the send succeeds, polls for the reply.
#define OLMIX_BLOCK_WRITE_OPERATIONS(X) \
    X(OLMIX_WriteBloc2, OLMIX_Session_WriteBloc2, (uint32_t longValue, uint32_t firstWord, uint32_t secondWord, const char* text), \
      write_bloc2(buffers.blockWrite, link, longValue, firstWord, secondWord, text))

// clang-format on

#define OLMIX_PARAMETERS(...) __VA_ARGS__

// `buffers` and `link` are the names that a row's call text picks up after expansion, so neither
// can be renamed here alone. OLMIX_PARAMETERS followed by the parenthesised list strips its
// parentheses and lets it follow the link; an empty list would leave a stray comma. All classic
// exports run on one set of buffers, so two overlapping calls of the same buffered operation
// overwrite each other's messages.
#define OLMIX_CLASSIC_EXPORT(classic, session, parameters, call)                  \
    StatusWord OLMIX_CALL classic(LinkHandle link, OLMIX_PARAMETERS parameters) { \
        [[maybe_unused]] OperationBuffers& buffers = classicBuffers;              \
        return call;                                                              \
    }

// Gives the call text the same two names from the session, so a row's body runs unchanged. `s` is
// read before the body starts and must point to a live session. A row must not name a parameter
// `s`, `link` or `buffers`, as it would clash with the names declared here.
#define OLMIX_SESSION_EXPORT(classic, session, parameters, call)                  \
    StatusWord OLMIX_CALL session(OlmixSession* s, OLMIX_PARAMETERS parameters) { \
        [[maybe_unused]] OperationBuffers& buffers = s->buffers;                  \
        const LinkHandle link = s->link;                                          \
        return call;                                                              \
    }

// Both exports of every operation of one table.
#define OLMIX_EXPORTS_OF(table) table(OLMIX_CLASSIC_EXPORT) table(OLMIX_SESSION_EXPORT)
