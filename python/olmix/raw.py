# SPDX-License-Identifier: MIT
"""The exports of libolmix and libolmixlink as they are, through ctypes.

Every record of olmix.h is a ctypes.Structure with the header's layout, and
every export is declared with its exact argument types: 32-bit unsigned
integers and pointers in, a 16-bit status word out. Calls return the status
word as it is; nothing is raised for a status other than 0.

    from olmix import raw
    link = raw.LinkHandle()
    raw.OlmixLinkOpen(b"sim", ctypes.byref(link))
    spindle = (raw.TaggedValue * 4)()
    status = raw.OLMIX_Spindle(link, 0, spindle, raw.OLMIX_MODE_SEND_RECEIVE)
"""

import ctypes
import sys
from ctypes import POINTER, c_char_p, c_int, c_uint8, c_uint16, c_uint32, c_void_p

from . import _loader

LinkHandle = c_uint32
StatusWord = c_uint16

OLMIX_STATUS_LIST_LIMIT = 0xFFFD
OLMIX_STATUS_TEXT_LIMIT = 4

OLMIX_MODE_SEND_RECEIVE = 0
OLMIX_MODE_SEND_ONLY = 1
OLMIX_MODE_RECEIVE_ONLY = 2

OLMIX_MAX_LIST_ENTRIES = 126
OLMIX_MAX_LIST_VALUES = 28
OLMIX_MAX_COUNTED_ENTRIES = 8
OLMIX_MAX_DIAL_TEXT = 126
OLMIX_MAX_NAME_TEXT = 8
OLMIX_MAX_BLOCK_TEXT = 91
OLMIX_EQUIV_ADDRESS_BYTES = 26
OLMIX_PHYSICAL_AXES_BYTES = 9
OLMIX_MARK_WORDS = 9
OLMIX_CN_NAME_BYTES = 9
OLMIX_CNC_SYSTEM_MAX_WORDS = 56
OLMIX_DUPL_AXES_RECORDS = 8

# Statuses of the project's link library.
OLMIX_LINK_OK = 0
OLMIX_LINK_PENDING = 6


# ---- records ------------------------------------------------------------------
# ctypes lays the fields out at their natural alignment, as the C compiler
# does; the table below holds the sizes and offsets that olmix.h asserts.


class ObjectRef(ctypes.Structure):
    _fields_ = [("ref1", c_uint16), ("ref2", c_uint16), ("itemCount", c_uint16)]


class TaggedValue(ctypes.Structure):
    _fields_ = [("tag", c_uint8), ("value", c_uint32)]


class TaggedTriple(ctypes.Structure):
    _fields_ = [("tag", c_uint8), ("value1", c_uint32), ("value2", c_uint32), ("value3", c_uint32)]


class CurrentLineRecord(ctypes.Structure):
    _fields_ = [("value1", c_uint32), ("word1", c_uint16), ("word2", c_uint16)]


class ProgramLoopEntry(ctypes.Structure):
    _fields_ = [("byte1", c_uint8), ("byte2", c_uint8)]


class ProgramTreeEntry(ctypes.Structure):
    _fields_ = [("value1", c_uint32), ("word1", c_uint16), ("byte1", c_uint8), ("values", c_uint32 * 8)]


class FunctionGEntry(ctypes.Structure):
    _fields_ = [("value1", c_uint32), ("value2", c_uint32), ("byte1", c_uint8)]


class FunctionMEntry(ctypes.Structure):
    _fields_ = [("value1", c_uint32), ("value2", c_uint32), ("word1", c_uint16), ("word2", c_uint16)]


class CurrentBlockRecord(ctypes.Structure):
    _fields_ = [("word1", c_uint16), ("byte1", c_uint8), ("textCount", c_uint8), ("textBytes", c_uint8 * 255)]


class CommentRecord(ctypes.Structure):
    _fields_ = [("textCount", c_uint8), ("textBytes", c_uint8 * 255)]


class DuplAxesRecord(ctypes.Structure):
    _fields_ = [("byte1", c_uint8), ("byte2", c_uint8), ("value1", c_uint32), ("value2", c_uint32),
                ("value3", c_uint32)]


RECORD_LAYOUTS = {
    ObjectRef: (6, {"ref1": 0, "ref2": 2, "itemCount": 4}),
    TaggedValue: (8, {"tag": 0, "value": 4}),
    TaggedTriple: (16, {"tag": 0, "value1": 4, "value2": 8, "value3": 12}),
    CurrentLineRecord: (8, {"value1": 0, "word1": 4, "word2": 6}),
    ProgramLoopEntry: (2, {"byte1": 0, "byte2": 1}),
    ProgramTreeEntry: (40, {"value1": 0, "word1": 4, "byte1": 6, "values": 8}),
    FunctionGEntry: (12, {"value1": 0, "value2": 4, "byte1": 8}),
    FunctionMEntry: (12, {"value1": 0, "value2": 4, "word1": 8, "word2": 10}),
    CurrentBlockRecord: (260, {"word1": 0, "byte1": 2, "textCount": 3, "textBytes": 4}),
    CommentRecord: (256, {"textCount": 0, "textBytes": 1}),
    DuplAxesRecord: (16, {"byte1": 0, "byte2": 1, "value1": 4, "value2": 8, "value3": 12}),
}


def _check_layouts():
    for record, (size, offsets) in RECORD_LAYOUTS.items():
        found = {name: getattr(record, name).offset for name, _ in record._fields_}
        if ctypes.sizeof(record) != size or found != offsets:
            raise ImportError("%s: size %d, offsets %r; olmix.h has size %d, offsets %r"
                              % (record.__name__, ctypes.sizeof(record), found, size, offsets))


_check_layouts()


# ---- exports --------------------------------------------------------------------

_u32 = c_uint32
_bytes = POINTER(c_uint8)
_words = POINTER(c_uint16)
_values = POINTER(c_uint32)
_list = POINTER(ObjectRef)

# (function, export ordinal, argument types) of every export of libolmix, in
# the order of the ordinals. Every integer argument is 32 bits wide; the
# operation uses its low bits.
EXPORTS = (
    ("ReadOjectList", 1, (LinkHandle, _u32, _u32, _u32, _list, _values, _u32)),
    ("OLMIX_ReadExxxxx", 2, (LinkHandle, _u32, _u32, _list, _values, _u32)),
    ("OLMIX_ReadLxxx", 3, (LinkHandle, _u32, _u32, _list, _values, _u32)),
    ("OLMIX_DialWithModes", 4, (LinkHandle, c_char_p, _u32)),
    ("OLMIX_DialWithModes_2", 5, (LinkHandle, c_char_p, _u32)),
    ("OLMIX_Equiv_Address", 6, (LinkHandle, _u32, _bytes, _u32)),
    ("OLMIX_Program_Loop", 7, (LinkHandle, _u32, _u32, POINTER(ProgramLoopEntry), _u32)),
    ("OLMIX_Program_Tree", 8, (LinkHandle, _u32, _u32, POINTER(ProgramTreeEntry), _u32)),
    ("OLMIX_Function_G", 9, (LinkHandle, _u32, _u32, POINTER(FunctionGEntry), _u32)),
    ("OLMIX_Function_M", 10, (LinkHandle, _u32, _u32, POINTER(FunctionMEntry), _u32)),
    ("OLMIX_Position_OPOM", 11, (LinkHandle, _u32, POINTER(TaggedTriple), _u32, _u32)),
    ("OLMIX_Position_OP", 12, (LinkHandle, _u32, POINTER(TaggedTriple), _u32)),
    ("OLMIX_Position_OM", 13, (LinkHandle, _u32, POINTER(TaggedTriple), _u32)),
    ("OLMIX_End_Block", 14, (LinkHandle, _u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Circle", 15, (LinkHandle, _u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Tool_Direction", 16, (LinkHandle, _u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Spindle", 17, (LinkHandle, _u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Acc_Modulation", 18, (LinkHandle, _u32, _bytes, _u32)),
    ("OLMIX_Angular_Shift", 19, (LinkHandle, _u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Mark", 20, (LinkHandle, _u32, _words, _u32)),
    ("OLMIX_Mirror", 21, (LinkHandle, _u32, _bytes, _u32)),
    ("OLMIX_Current_Block", 22, (LinkHandle, _u32, _u32, POINTER(CurrentBlockRecord), _u32)),
    ("OLMIX_Physical_Axes", 23, (LinkHandle, _u32, _bytes, _u32)),
    ("OLMIX_CN_Name", 24, (LinkHandle, _bytes, _u32)),
    ("OLMIX_Comment", 25, (LinkHandle, _u32, POINTER(CommentRecord), _u32)),
    ("OLMIX_ISO_Rename", 26, (LinkHandle, _u32, _u32, _u32, c_char_p, _u32)),
    ("OLMIX_CNC_Rename", 27, (LinkHandle, c_char_p, _u32)),
    ("OLMIX_Dupl_Axes", 28, (LinkHandle, _u32, _u32, _list, POINTER(DuplAxesRecord), _u32)),
    ("OLMIX_CNC_System", 29, (LinkHandle, _words, _u32)),
    ("OLMIX_WriteE5E6", 30, (LinkHandle, _u32, _u32, _u32, _u32, _u32)),
    ("OLMIX_AxesData3", 31, (LinkHandle, _u32, _words, _u32)),
    ("OLMIX_Current_Line", 32, (LinkHandle, _u32, _u32, POINTER(CurrentLineRecord), _u32)),
    ("OLMIX_WriteBloc2", 33, (LinkHandle, _u32, _u32, _u32, c_char_p)),
    ("OLMIX_Mirror2", 34, (LinkHandle, _u32, _words, _u32)),
)

# The entry points of the project's link library: (function, result type,
# argument types).
LINK_EXPORTS = (
    ("LinkSend", c_uint16, (_u32, c_void_p)),
    ("LinkReceive", c_uint16, (_u32, c_void_p, _u32)),
    ("OlmixLinkOpen", c_uint16, (c_char_p, POINTER(LinkHandle))),
    ("OlmixLinkClose", c_uint16, (LinkHandle,)),
    ("OlmixLinkSetTimeout", None, (_u32,)),
    ("OlmixLinkSetTrace", None, (c_int,)),
    ("OlmixLinkStatusName", c_char_p, (c_uint16,)),
)


def export_name(function):
    """The name under which libolmix exports `function` on this platform."""
    if function == "OLMIX_Mirror2" and sys.platform == "win32":
        return "_OLMIX_Mirror2@16"
    return function


link_library, library = _loader.load()


def _declare(lib, name, symbol, restype, argtypes):
    entry = lib[symbol]
    entry.restype = restype
    entry.argtypes = argtypes
    globals()[name] = entry
    return entry


functions = {name: _declare(library, name, export_name(name), StatusWord, argtypes)
             for name, _, argtypes in EXPORTS}
link_functions = {name: _declare(link_library, name, name, restype, argtypes)
                  for name, restype, argtypes in LINK_EXPORTS}


def link_status_name(status):
    """The link library's name of `status`, or None if it is no link status."""
    name = OlmixLinkStatusName(status)  # noqa: F821 (declared above)
    return name.decode("ascii", "replace") if name is not None else None
