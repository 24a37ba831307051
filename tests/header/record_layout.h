/* SPDX-License-Identifier: MIT */
/* The size of every record of the public header and the offset of each of
 * its members, as one list: X(value) for each, in a fixed order. */
#ifndef OLMIX_TESTS_RECORD_LAYOUT_H
#define OLMIX_TESTS_RECORD_LAYOUT_H

#include <stddef.h>

#include "olmix/olmix.h"

/* One record a line, as the formatter would not keep it. */
/* clang-format off */
#define OLMIX_RECORD_LAYOUT(X)                                                                      \
    X(sizeof(ObjectRef)) X(offsetof(ObjectRef, ref2)) X(offsetof(ObjectRef, itemCount))             \
    X(sizeof(TaggedValue)) X(offsetof(TaggedValue, value))                                          \
    X(sizeof(TaggedTriple)) X(offsetof(TaggedTriple, value1)) X(offsetof(TaggedTriple, value2))     \
    X(offsetof(TaggedTriple, value3))                                                               \
    X(sizeof(CurrentLineRecord)) X(offsetof(CurrentLineRecord, word1))                              \
    X(offsetof(CurrentLineRecord, word2))                                                           \
    X(sizeof(ProgramLoopEntry)) X(offsetof(ProgramLoopEntry, byte2))                                \
    X(sizeof(ProgramTreeEntry)) X(offsetof(ProgramTreeEntry, word1))                                \
    X(offsetof(ProgramTreeEntry, byte1)) X(offsetof(ProgramTreeEntry, values))                      \
    X(sizeof(FunctionGEntry)) X(offsetof(FunctionGEntry, value2)) X(offsetof(FunctionGEntry, byte1)) \
    X(sizeof(FunctionMEntry)) X(offsetof(FunctionMEntry, value2)) X(offsetof(FunctionMEntry, word1)) \
    X(offsetof(FunctionMEntry, word2))                                                              \
    X(sizeof(CurrentBlockRecord)) X(offsetof(CurrentBlockRecord, byte1))                            \
    X(offsetof(CurrentBlockRecord, textCount)) X(offsetof(CurrentBlockRecord, textBytes))           \
    X(sizeof(CommentRecord)) X(offsetof(CommentRecord, textBytes))                                  \
    X(sizeof(DuplAxesRecord)) X(offsetof(DuplAxesRecord, byte2)) X(offsetof(DuplAxesRecord, value1)) \
    X(offsetof(DuplAxesRecord, value2)) X(offsetof(DuplAxesRecord, value3))
/* clang-format on */

#define OLMIX_RECORD_LAYOUT_ENTRY(value) value,

#endif
