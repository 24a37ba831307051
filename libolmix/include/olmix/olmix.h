// SPDX-License-Identifier: MIT
/*
 * olmix: client library for reading from and writing to a CNC controller
 * through its link library.
 *
 * Every operation takes 32-bit arguments (narrower values travel in the low
 * bits), returns a 16-bit status word in which 0 means success, and runs one
 * request/reply exchange with the controller. `mode` selects how much of the
 * exchange a call runs: 1 send only, 2 receive only, any other value both.
 *
 * Each operation comes in two forms with the same arguments behind the
 * first, the same bytes on the wire, the same status words and the same copy
 * rules:
 *   - the classic export, OLMIX_Spindle(link, ...), which keeps its request
 *     and reply in buffers shared by the whole process;
 *   - the session export, OLMIX_Session_Spindle(session, ...), which keeps
 *     them in the session: one conversation with one controller, laid out in
 *     memory that the caller provides (OLMIX_SessionSize, OLMIX_SessionInit).
 *     The library never allocates; a session needs no closing, the caller
 *     frees its memory once no call runs on it.
 *
 * Which calls may run at the same time:
 *   - calls on different sessions: always, whatever their links;
 *   - calls on one session: one at a time;
 *   - classic exports: never the same operation twice at once, nor two
 *     operations of one buffer group: ReadOjectList, OLMIX_ReadExxxxx and
 *     OLMIX_ReadLxxx share one group, as do OLMIX_Position_OPOM,
 *     OLMIX_Position_OP and OLMIX_Position_OM. The four text commands
 *     (DialWithModes, DialWithModes_2, ISO_Rename, CNC_Rename) build their
 *     messages on the caller's stack and may overlap freely in either form.
 *
 * A split exchange is a mode-1 call, then a mode-2 call of the same
 * operation, on the same session (or the same classic export). The link
 * hands a receiving thread the oldest outstanding reply to a request that
 * this thread sent on this link, so a thread that splits several exchanges
 * on one link collects them in the order it sent them; and the mode-2 call
 * runs on the thread that made the mode-1 call.
 *
 * Pointers: every record, list and text pointer must point to memory of the
 * size that its operation states, and a session pointer to a session from
 * OLMIX_SessionInit. NULL is harmless where the pointer is not read: record
 * pointers in a mode-1 call (nothing is copied), and the list of a call
 * whose count is 0. The library does not test pointers: a NULL or short
 * record, list or text where one is read crashes, as in the peers of this
 * interface.
 */
#ifndef OLMIX_OLMIX_H
#define OLMIX_OLMIX_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of every export and of the link library's entry
 * points: stdcall on 32-bit Windows, the platform default elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define OLMIX_CALL __stdcall
#else
#define OLMIX_CALL
#endif

#if defined(OLMIX_BUILDING_LIBRARY)
#if defined(_WIN32)
/* The module definition made from exports/olmix.def exports every operation
 * under its name and ordinal; a dllexport would export the decorated name. */
#define OLMIX_API
#else
#define OLMIX_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !defined(OLMIX_STATIC)
#define OLMIX_API __declspec(dllimport)
#else
#define OLMIX_API
#endif

/* Layout checks of the records: static_assert from C++11 on, _Static_assert
 * from C11 on; older compilers (C++98/03, C99) see a check that fails as an
 * array of negative size. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define OLMIX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define OLMIX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define OLMIX_STATIC_ASSERT_JOIN2(a, b) a##b
#define OLMIX_STATIC_ASSERT_JOIN(a, b) OLMIX_STATIC_ASSERT_JOIN2(a, b)
#define OLMIX_STATIC_ASSERT(cond, msg) \
    typedef char OLMIX_STATIC_ASSERT_JOIN(olmix_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of an open link, handed out by the link library. */
typedef uint32_t LinkHandle;

/* One conversation with one controller: the request and reply buffers of
 * every operation, and the link. Opaque; it lives in the caller's memory. */
typedef struct OlmixSession OlmixSession;
#define OLMIX_SESSION_ALIGNMENT 8u

/* Result of every operation: 0, a link-library status, a reply code that
 * was not the expected one, the controller's status, or a limit status. */
typedef uint16_t StatusWord;

/* Limit statuses returned before the link library is called. */
#define OLMIX_STATUS_LIST_LIMIT 0xFFFDu /* more than 126 entries, or Dupl_Axes item counts over 8 */
#define OLMIX_STATUS_TEXT_LIMIT 4u      /* text longer than the operation allows */

/* Values of the mode argument. */
#define OLMIX_MODE_SEND_RECEIVE 0u
#define OLMIX_MODE_SEND_ONLY 1u
#define OLMIX_MODE_RECEIVE_ONLY 2u

/* Largest list of ReadOjectList and OLMIX_Dupl_Axes. */
#define OLMIX_MAX_LIST_ENTRIES 126u
/* Most values a list reply can carry; valueArray needs room for this many. */
#define OLMIX_MAX_LIST_VALUES 28u
/* Most entries copied by the counted-entry reads. */
#define OLMIX_MAX_COUNTED_ENTRIES 8u
/* Longest texts of the text commands and the block write. */
#define OLMIX_MAX_DIAL_TEXT 126u
#define OLMIX_MAX_NAME_TEXT 8u
#define OLMIX_MAX_BLOCK_TEXT 91u
/* Size of the caller's areas of the plain-area reads. */
#define OLMIX_EQUIV_ADDRESS_BYTES 26u
#define OLMIX_PHYSICAL_AXES_BYTES 9u
#define OLMIX_MARK_WORDS 9u
#define OLMIX_CN_NAME_BYTES 9u
#define OLMIX_CNC_SYSTEM_MAX_WORDS 56u /* entry 0 is the word count */
#define OLMIX_DUPL_AXES_RECORDS 8u

/* The records keep their natural layout (the one checked below) whatever
 * packing the including code has set; its own is restored after them. */
#pragma pack(push, 8)

/* One list entry of a list request. */
typedef struct ObjectRef {
    uint16_t ref1;
    uint16_t ref2;
    uint16_t itemCount;
} ObjectRef;

/* A tag byte and one value (angular shift, end of block, circle, tool
 * direction, spindle). */
typedef struct TaggedValue {
    uint8_t tag;
    uint32_t value;
} TaggedValue;

/* A tag byte and three values (OP and OM positions). */
typedef struct TaggedTriple {
    uint8_t tag;
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
} TaggedTriple;

typedef struct CurrentLineRecord {
    uint32_t value1;
    uint16_t word1;
    uint16_t word2;
} CurrentLineRecord;

typedef struct ProgramLoopEntry {
    uint8_t byte1;
    uint8_t byte2;
} ProgramLoopEntry;

typedef struct ProgramTreeEntry {
    uint32_t value1;
    uint16_t word1;
    uint8_t byte1;
    uint32_t values[8];
} ProgramTreeEntry;

typedef struct FunctionGEntry {
    uint32_t value1;
    uint32_t value2;
    uint8_t byte1;
} FunctionGEntry;

typedef struct FunctionMEntry {
    uint32_t value1;
    uint32_t value2;
    uint16_t word1;
    uint16_t word2;
} FunctionMEntry;

/* textBytes holds textCount bytes and no terminator. */
typedef struct CurrentBlockRecord {
    uint16_t word1;
    uint8_t byte1;
    uint8_t textCount;
    uint8_t textBytes[255];
} CurrentBlockRecord;

/* textBytes holds textCount bytes and no terminator. */
typedef struct CommentRecord {
    uint8_t textCount;
    uint8_t textBytes[255];
} CommentRecord;

typedef struct DuplAxesRecord {
    uint8_t byte1;
    uint8_t byte2;
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
} DuplAxesRecord;

OLMIX_STATIC_ASSERT(sizeof(ObjectRef) == 6, "ObjectRef size");
OLMIX_STATIC_ASSERT(offsetof(ObjectRef, ref2) == 2 && offsetof(ObjectRef, itemCount) == 4, "ObjectRef layout");
OLMIX_STATIC_ASSERT(sizeof(TaggedValue) == 8 && offsetof(TaggedValue, value) == 4, "TaggedValue layout");
OLMIX_STATIC_ASSERT(sizeof(TaggedTriple) == 16 && offsetof(TaggedTriple, value1) == 4 &&
                        offsetof(TaggedTriple, value2) == 8 && offsetof(TaggedTriple, value3) == 12,
                    "TaggedTriple layout");
OLMIX_STATIC_ASSERT(sizeof(CurrentLineRecord) == 8 && offsetof(CurrentLineRecord, word1) == 4 &&
                        offsetof(CurrentLineRecord, word2) == 6,
                    "CurrentLineRecord layout");
OLMIX_STATIC_ASSERT(sizeof(ProgramLoopEntry) == 2 && offsetof(ProgramLoopEntry, byte2) == 1, "ProgramLoopEntry layout");
OLMIX_STATIC_ASSERT(sizeof(ProgramTreeEntry) == 40 && offsetof(ProgramTreeEntry, word1) == 4 &&
                        offsetof(ProgramTreeEntry, byte1) == 6 && offsetof(ProgramTreeEntry, values) == 8,
                    "ProgramTreeEntry layout");
OLMIX_STATIC_ASSERT(sizeof(FunctionGEntry) == 12 && offsetof(FunctionGEntry, value2) == 4 &&
                        offsetof(FunctionGEntry, byte1) == 8,
                    "FunctionGEntry layout");
OLMIX_STATIC_ASSERT(sizeof(FunctionMEntry) == 12 && offsetof(FunctionMEntry, value2) == 4 &&
                        offsetof(FunctionMEntry, word1) == 8 && offsetof(FunctionMEntry, word2) == 10,
                    "FunctionMEntry layout");
OLMIX_STATIC_ASSERT(sizeof(CurrentBlockRecord) == 260 && offsetof(CurrentBlockRecord, byte1) == 2 &&
                        offsetof(CurrentBlockRecord, textCount) == 3 && offsetof(CurrentBlockRecord, textBytes) == 4,
                    "CurrentBlockRecord layout");
OLMIX_STATIC_ASSERT(sizeof(CommentRecord) == 256 && offsetof(CommentRecord, textBytes) == 1, "CommentRecord layout");
OLMIX_STATIC_ASSERT(sizeof(DuplAxesRecord) == 16 && offsetof(DuplAxesRecord, byte2) == 1 &&
                        offsetof(DuplAxesRecord, value1) == 4 && offsetof(DuplAxesRecord, value2) == 8 &&
                        offsetof(DuplAxesRecord, value3) == 12,
                    "DuplAxesRecord layout");

#pragma pack(pop)

/* ---- Object lists and variables ---------------------------------------- */

/* Reads the values of `count` (0..126) list entries of any object; copies as
 * many 32-bit values as the reply carries, at most 28, and only when the
 * reply code matches. */
OLMIX_API StatusWord OLMIX_CALL ReadOjectList(LinkHandle link, uint32_t objectCode, uint32_t index, uint32_t count,
                                              const ObjectRef* list, uint32_t* valueArray, uint32_t mode);
/* ReadOjectList of the E parameters (object 15). */
OLMIX_API StatusWord OLMIX_CALL OLMIX_ReadExxxxx(LinkHandle link, uint32_t index, uint32_t count, const ObjectRef* list,
                                                 uint32_t* valueArray, uint32_t mode);
/* ReadOjectList of the L variables (object 2). */
OLMIX_API StatusWord OLMIX_CALL OLMIX_ReadLxxx(LinkHandle link, uint32_t index, uint32_t count, const ObjectRef* list,
                                               uint32_t* valueArray, uint32_t mode);
/* Writes one E parameter. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_WriteE5E6(LinkHandle link, uint32_t index, uint32_t ref1, uint32_t ref2,
                                                uint32_t newValue, uint32_t mode);

/* ---- Scalar state reads ------------------------------------------------- */

OLMIX_API StatusWord OLMIX_CALL OLMIX_Equiv_Address(LinkHandle link, uint32_t index, uint8_t* address /* 26 bytes */,
                                                    uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Acc_Modulation(LinkHandle link, uint32_t index, uint8_t* modulation,
                                                     uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Angular_Shift(LinkHandle link, uint32_t index, TaggedValue* shift, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Mark(LinkHandle link, uint32_t index, uint16_t* marks /* 9 words */,
                                           uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Mirror(LinkHandle link, uint32_t index, uint8_t* mirror, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Physical_Axes(LinkHandle link, uint32_t index, uint8_t* axes /* 9 bytes */,
                                                    uint32_t mode);
/* Returns the pair status. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_AxesData3(LinkHandle link, uint32_t index, uint16_t* axesData, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Current_Line(LinkHandle link, uint32_t index, uint32_t count,
                                                   CurrentLineRecord* line, uint32_t mode);
/* Exported as `_OLMIX_Mirror2@16` on Windows and `OLMIX_Mirror2` elsewhere.
 * The controller sends this word most significant byte first. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_Mirror2(LinkHandle link, uint32_t index, uint16_t* mirror, uint32_t mode);

/* ---- Program state reads ------------------------------------------------ */

/* The counted-entry reads ask for `entryCount` entries and copy at most 8. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_Program_Loop(LinkHandle link, uint32_t index, uint32_t entryCount,
                                                   ProgramLoopEntry* entries, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Program_Tree(LinkHandle link, uint32_t index, uint32_t entryCount,
                                                   ProgramTreeEntry* entries, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Function_G(LinkHandle link, uint32_t index, uint32_t entryCount,
                                                 FunctionGEntry* entries, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Function_M(LinkHandle link, uint32_t index, uint32_t entryCount,
                                                 FunctionMEntry* entries, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Current_Block(LinkHandle link, uint32_t index, uint32_t count,
                                                    CurrentBlockRecord* block, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Comment(LinkHandle link, uint32_t selector, CommentRecord* comment,
                                              uint32_t mode);

/* ---- Axis tables -------------------------------------------------------- */

/* Nine records; `mode` is the fourth argument here, the object code the fifth. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_Position_OPOM(LinkHandle link, uint32_t index, TaggedTriple* records,
                                                    uint32_t mode, uint32_t objectCode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Position_OP(LinkHandle link, uint32_t index, TaggedTriple* records,
                                                  uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Position_OM(LinkHandle link, uint32_t index, TaggedTriple* records,
                                                  uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_End_Block(LinkHandle link, uint32_t index, TaggedValue* records /* 9 */,
                                                uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Circle(LinkHandle link, uint32_t index, TaggedValue* records /* 4 */,
                                             uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Tool_Direction(LinkHandle link, uint32_t index, TaggedValue* records /* 3 */,
                                                     uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Spindle(LinkHandle link, uint32_t index, TaggedValue* records /* 4 */,
                                              uint32_t mode);

/* ---- Duplicated axes and controller identity ---------------------------- */

/* Refuses with 0xFFFD a list whose item counts add up to more than 8, or
 * more than 126 entries. Writes all eight records. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_Dupl_Axes(LinkHandle link, uint32_t index, uint32_t count, const ObjectRef* list,
                                                DuplAxesRecord* records, uint32_t mode);
/* Copies the nine name bytes as they stand; no terminator is added. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_CN_Name(LinkHandle link, uint8_t* name /* 9 bytes */, uint32_t mode);
/* words[0] receives the number of words copied (at most 55), words[1..] the words. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_CNC_System(LinkHandle link, uint16_t* words /* 56 entries */, uint32_t mode);

/* ---- Text commands and the block write ---------------------------------- */

/* Texts are zero-terminated; a text over the limit returns 4. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_DialWithModes(LinkHandle link, const char* text /* <= 126 */, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_DialWithModes_2(LinkHandle link, const char* text /* <= 126 */, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_ISO_Rename(LinkHandle link, uint32_t countValue, uint32_t firstValue,
                                                 uint32_t secondValue, const char* text /* <= 126 */, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_CNC_Rename(LinkHandle link, const char* text /* <= 8 */, uint32_t mode);
/* Always sends, then waits; no mode. A text of 1 to 91 characters; an empty
 * or longer text returns 4 and sends nothing. Returns the byte status. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_WriteBloc2(LinkHandle link, uint32_t longValue, uint32_t firstWord,
                                                 uint32_t secondWord, const char* text);

/* ---- Sessions ----------------------------------------------------------- */

/* Bytes of caller memory that one session needs, aligned to
 * OLMIX_SESSION_ALIGNMENT. The same for the life of the library. */
OLMIX_API uint32_t OLMIX_CALL OLMIX_SessionSize(void);
/* Lays a session bound to `link` out in `memory`, all of its buffers zero,
 * and returns it (a pointer to `memory`); NULL when memory is NULL,
 * misaligned or smaller than OLMIX_SessionSize(). No allocation and nothing
 * to close: the caller releases the memory when no call runs on the session.
 * Initialising the memory of a session again starts that session over. */
OLMIX_API OlmixSession* OLMIX_CALL OLMIX_SessionInit(void* memory, uint32_t size, LinkHandle link);

/* The operations on a session: the session in the place of the link, then
 * exactly the classic export's arguments. */
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_ReadOjectList(OlmixSession* session, uint32_t objectCode, uint32_t index,
                                                            uint32_t count, const ObjectRef* list, uint32_t* valueArray,
                                                            uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_ReadExxxxx(OlmixSession* session, uint32_t index, uint32_t count,
                                                         const ObjectRef* list, uint32_t* valueArray, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_ReadLxxx(OlmixSession* session, uint32_t index, uint32_t count,
                                                       const ObjectRef* list, uint32_t* valueArray, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_DialWithModes(OlmixSession* session, const char* text, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_DialWithModes_2(OlmixSession* session, const char* text, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Equiv_Address(OlmixSession* session, uint32_t index, uint8_t* address,
                                                            uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Program_Loop(OlmixSession* session, uint32_t index, uint32_t entryCount,
                                                           ProgramLoopEntry* entries, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Program_Tree(OlmixSession* session, uint32_t index, uint32_t entryCount,
                                                           ProgramTreeEntry* entries, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Function_G(OlmixSession* session, uint32_t index, uint32_t entryCount,
                                                         FunctionGEntry* entries, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Function_M(OlmixSession* session, uint32_t index, uint32_t entryCount,
                                                         FunctionMEntry* entries, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Position_OPOM(OlmixSession* session, uint32_t index,
                                                            TaggedTriple* records, uint32_t mode, uint32_t objectCode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Position_OP(OlmixSession* session, uint32_t index, TaggedTriple* records,
                                                          uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Position_OM(OlmixSession* session, uint32_t index, TaggedTriple* records,
                                                          uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_End_Block(OlmixSession* session, uint32_t index, TaggedValue* records,
                                                        uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Circle(OlmixSession* session, uint32_t index, TaggedValue* records,
                                                     uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Tool_Direction(OlmixSession* session, uint32_t index,
                                                             TaggedValue* records, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Spindle(OlmixSession* session, uint32_t index, TaggedValue* records,
                                                      uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Acc_Modulation(OlmixSession* session, uint32_t index, uint8_t* modulation,
                                                             uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Angular_Shift(OlmixSession* session, uint32_t index, TaggedValue* shift,
                                                            uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Mark(OlmixSession* session, uint32_t index, uint16_t* marks,
                                                   uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Mirror(OlmixSession* session, uint32_t index, uint8_t* mirror,
                                                     uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Current_Block(OlmixSession* session, uint32_t index, uint32_t count,
                                                            CurrentBlockRecord* block, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Physical_Axes(OlmixSession* session, uint32_t index, uint8_t* axes,
                                                            uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_CN_Name(OlmixSession* session, uint8_t* name, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Comment(OlmixSession* session, uint32_t selector, CommentRecord* comment,
                                                      uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_ISO_Rename(OlmixSession* session, uint32_t countValue,
                                                         uint32_t firstValue, uint32_t secondValue, const char* text,
                                                         uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_CNC_Rename(OlmixSession* session, const char* text, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Dupl_Axes(OlmixSession* session, uint32_t index, uint32_t count,
                                                        const ObjectRef* list, DuplAxesRecord* records, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_CNC_System(OlmixSession* session, uint16_t* words, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_WriteE5E6(OlmixSession* session, uint32_t index, uint32_t ref1,
                                                        uint32_t ref2, uint32_t newValue, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_AxesData3(OlmixSession* session, uint32_t index, uint16_t* axesData,
                                                        uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Current_Line(OlmixSession* session, uint32_t index, uint32_t count,
                                                           CurrentLineRecord* line, uint32_t mode);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_WriteBloc2(OlmixSession* session, uint32_t longValue, uint32_t firstWord,
                                                         uint32_t secondWord, const char* text);
OLMIX_API StatusWord OLMIX_CALL OLMIX_Session_Mirror2(OlmixSession* session, uint32_t index, uint16_t* mirror,
                                                      uint32_t mode);
/* ---- Version and status names ------------------------------------------ */

/* Room that OLMIX_StatusName needs for the names of any status word, with
 * the terminator. */
#define OLMIX_STATUS_NAME_SIZE 256u

/* Writes the names of every reading of `status` (its low 16 bits) as one
 * zero-terminated text into text[0..size), truncated to fit, and returns the
 * length of the whole text without the terminator. A word may have several
 * readings, joined by ", or ": a link-library status, a limit status, a reply
 * code that was not the expected one, the controller's status. With size 0,
 * `text` may be NULL and only the length is returned. Allocates nothing and
 * may be called from any thread. */
OLMIX_API uint32_t OLMIX_CALL OLMIX_StatusName(uint32_t status, char* text, uint32_t size);
/* The library's version, "MAJOR.MINOR.PATCH"; a text that lives as long as
 * the library is loaded. */
OLMIX_API const char* OLMIX_CALL OLMIX_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* OLMIX_OLMIX_H */
