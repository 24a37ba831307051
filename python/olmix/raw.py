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

The classic exports are always there. The session exports, OLMIX_StatusName,
OLMIX_Version and the newer entry points of the link library are declared
when the loaded libraries have them: `has(name)` says whether they do, and
`functions` / `link_functions` hold every declared one by name.
"""

from __future__ import annotations

import ctypes
import os
import re
import sys
from ctypes import POINTER, c_char_p, c_int, c_uint8, c_uint16, c_uint32, c_void_p
from typing import Any, Callable, Dict, Optional, Tuple, Type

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
OLMIX_SESSION_ALIGNMENT = 8

# Statuses of the project's link library.
OLMIX_LINK_OK = 0
OLMIX_LINK_PENDING = 6
OLMIX_LINK_UNKNOWN_HANDLE = 0xFE01
OLMIX_LINK_CLOSED = 0xFE02
OLMIX_LINK_REPLY_TOO_LARGE = 0xFE03
OLMIX_LINK_MALFORMED_FRAME = 0xFE04
OLMIX_LINK_TIMEOUT = 0xFE05
OLMIX_LINK_BAD_ADDRESS = 0xFE06
OLMIX_LINK_CONNECT_FAILED = 0xFE07
OLMIX_LINK_NOTHING_PENDING = 0xFE08
OLMIX_LINK_TOO_MANY_PENDING = 0xFE09
OLMIX_LINK_NO_RESOURCES = 0xFE0A
OLMIX_LINK_BAD_TIMEOUT = 0xFE0B
OLMIX_LINK_UNKNOWN_HOST = 0xFE0C
OLMIX_LINK_BUSY = 0xFE0D
OLMIX_LINK_WRITE_REFUSED = 0xFE0E
OLMIX_LINK_TLS_HANDSHAKE = 0xFE0F
OLMIX_LINK_TLS_CERTIFICATE = 0xFE10
OLMIX_LINK_TLS_NOT_TLS = 0xFE11
OLMIX_LINK_TLS_SETTINGS = 0xFE12
OLMIX_LINK_TLS_UNAVAILABLE = 0xFE13

# Every time-out that the link library takes, in ms (olmixlink.h).
OLMIX_LINK_SHORTEST_TIMEOUT_MS = 1
OLMIX_LINK_LONGEST_TIMEOUT_MS = 3600000


# ---- records ------------------------------------------------------------------
# ctypes lays the fields out at their natural alignment, as the C compiler
# does; the table below holds the sizes and offsets that olmix.h asserts.


class OlmixLinkTls(ctypes.Structure):
    """How a tls: link checks its server and shows itself (olmixlink.h)."""
    _fields_ = [("size", c_uint32), ("caFile", c_char_p), ("pinSha256", c_char_p), ("certFile", c_char_p),
                ("keyFile", c_char_p)]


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


RECORD_LAYOUTS: Dict[Type[ctypes.Structure], Tuple[int, Dict[str, int]]] = {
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


def _check_layouts() -> None:
    for record, (size, offsets) in RECORD_LAYOUTS.items():
        found = {field[0]: getattr(record, field[0]).offset for field in record._fields_}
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


def _def_ordinals() -> Dict[str, int]:
    """Every export of olmix.def, the one list of the library's names and
    ordinals, by the function behind it: {"OLMIX_Mirror2": 34, ...}. A wheel
    or an installation carries the file beside this one; a source tree has
    it in libolmix/exports/."""
    package = os.path.dirname(os.path.abspath(__file__))
    for path in (os.path.join(package, "olmix.def"),
                 os.path.join(package, os.pardir, os.pardir, "libolmix", "exports", "olmix.def")):
        if os.path.exists(path):
            with open(path, encoding="ascii") as definition:
                lines = re.findall(r"^\s+_?([A-Za-z_][A-Za-z0-9_]*)(?:@\d+)?\s+@(\d+)", definition.read(), re.M)
            return {function: int(ordinal) for function, ordinal in lines}
    raise ImportError("olmix.raw: no olmix.def beside %s" % package)


ORDINALS = _def_ordinals()

# (function, argument types after the link) of every operation, in the
# order of the ordinals. Every integer argument is 32 bits wide; the
# operation uses its low bits.
_ARGUMENTS: Tuple[Tuple[str, Tuple[Any, ...]], ...] = (
    ("ReadOjectList", (_u32, _u32, _u32, _list, _values, _u32)),
    ("OLMIX_ReadExxxxx", (_u32, _u32, _list, _values, _u32)),
    ("OLMIX_ReadLxxx", (_u32, _u32, _list, _values, _u32)),
    ("OLMIX_DialWithModes", (c_char_p, _u32)),
    ("OLMIX_DialWithModes_2", (c_char_p, _u32)),
    ("OLMIX_Equiv_Address", (_u32, _bytes, _u32)),
    ("OLMIX_Program_Loop", (_u32, _u32, POINTER(ProgramLoopEntry), _u32)),
    ("OLMIX_Program_Tree", (_u32, _u32, POINTER(ProgramTreeEntry), _u32)),
    ("OLMIX_Function_G", (_u32, _u32, POINTER(FunctionGEntry), _u32)),
    ("OLMIX_Function_M", (_u32, _u32, POINTER(FunctionMEntry), _u32)),
    ("OLMIX_Position_OPOM", (_u32, POINTER(TaggedTriple), _u32, _u32)),
    ("OLMIX_Position_OP", (_u32, POINTER(TaggedTriple), _u32)),
    ("OLMIX_Position_OM", (_u32, POINTER(TaggedTriple), _u32)),
    ("OLMIX_End_Block", (_u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Circle", (_u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Tool_Direction", (_u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Spindle", (_u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Acc_Modulation", (_u32, _bytes, _u32)),
    ("OLMIX_Angular_Shift", (_u32, POINTER(TaggedValue), _u32)),
    ("OLMIX_Mark", (_u32, _words, _u32)),
    ("OLMIX_Mirror", (_u32, _bytes, _u32)),
    ("OLMIX_Current_Block", (_u32, _u32, POINTER(CurrentBlockRecord), _u32)),
    ("OLMIX_Physical_Axes", (_u32, _bytes, _u32)),
    ("OLMIX_CN_Name", (_bytes, _u32)),
    ("OLMIX_Comment", (_u32, POINTER(CommentRecord), _u32)),
    ("OLMIX_ISO_Rename", (_u32, _u32, _u32, c_char_p, _u32)),
    ("OLMIX_CNC_Rename", (c_char_p, _u32)),
    ("OLMIX_Dupl_Axes", (_u32, _u32, _list, POINTER(DuplAxesRecord), _u32)),
    ("OLMIX_CNC_System", (_words, _u32)),
    ("OLMIX_WriteE5E6", (_u32, _u32, _u32, _u32, _u32)),
    ("OLMIX_AxesData3", (_u32, _words, _u32)),
    ("OLMIX_Current_Line", (_u32, _u32, POINTER(CurrentLineRecord), _u32)),
    ("OLMIX_WriteBloc2", (_u32, _u32, _u32, c_char_p)),
    ("OLMIX_Mirror2", (_u32, _words, _u32)),
)


def session_function(function: str) -> str:
    """The session form of the classic operation `function`:
    ReadOjectList -> OLMIX_Session_ReadOjectList, OLMIX_Spindle ->
    OLMIX_Session_Spindle."""
    return "OLMIX_Session_" + (function[len("OLMIX_"):] if function.startswith("OLMIX_") else function)


# (function, export ordinal, argument types after the link) of every
# operation, the ordinals from olmix.def.
OPERATIONS: Tuple[Tuple[str, int, Tuple[Any, ...]], ...] = tuple(
    (name, ORDINALS[name], arguments) for name, arguments in _ARGUMENTS)

# (function, ordinal, result type, argument types) of every export of
# libolmix, in the order of the ordinals: the classic operations (the link
# first), the session calls (the session first) and the library's own.
EXPORTS: Tuple[Tuple[str, int, Any, Tuple[Any, ...]], ...] = tuple(sorted(
    tuple((name, ordinal, StatusWord, (LinkHandle,) + arguments) for name, ordinal, arguments in OPERATIONS)
    + tuple((session_function(name), ORDINALS[session_function(name)], StatusWord, (c_void_p,) + arguments)
            for name, _, arguments in OPERATIONS)
    + tuple((name, ORDINALS[name], restype, argtypes) for name, restype, argtypes in (
        ("OLMIX_SessionSize", c_uint32, ()),
        ("OLMIX_SessionInit", c_void_p, (c_void_p, c_uint32, LinkHandle)),
        ("OLMIX_StatusName", c_uint32, (c_uint32, c_char_p, c_uint32)),
        ("OLMIX_Version", c_char_p, ()))),
    key=lambda export: export[1]))

CLASSIC_EXPORT_COUNT = len(OPERATIONS)

# The link library's log hook: called with the host's context and one line.
OlmixLinkLogHandler: Any
if sys.platform == "win32":
    OlmixLinkLogHandler = ctypes.WINFUNCTYPE(None, c_void_p, c_char_p)
else:
    OlmixLinkLogHandler = ctypes.CFUNCTYPE(None, c_void_p, c_char_p)

# The entry points of the project's link library: (function, result type,
# argument types).
LINK_EXPORTS: Tuple[Tuple[str, Any, Tuple[Any, ...]], ...] = (
    ("LinkSend", c_uint16, (_u32, c_void_p)),
    ("LinkReceive", c_uint16, (_u32, c_void_p, _u32)),
    ("OlmixLinkOpen", c_uint16, (c_char_p, POINTER(LinkHandle))),
    ("OlmixLinkClose", c_uint16, (LinkHandle,)),
    ("OlmixLinkSetTimeout", None, (_u32,)),
    ("OlmixLinkSetTrace", None, (c_int,)),
    ("OlmixLinkStatusName", c_char_p, (c_uint16,)),
    ("OlmixLinkSetLinkTimeout", c_uint16, (LinkHandle, _u32)),
    ("OlmixLinkSetLogHandler", None, (OlmixLinkLogHandler, c_void_p)),
    ("OlmixLinkOpenWithTimeout", c_uint16, (c_char_p, _u32, POINTER(LinkHandle))),
    ("OlmixLinkPoll", c_uint16, (LinkHandle,)),
    ("OlmixLinkOpenTls", c_uint16, (c_char_p, POINTER(OlmixLinkTls), _u32, POINTER(LinkHandle))),
)

# What every libolmix and every project link library has; the rest may be
# missing from an older build or a host's own link library.
_REQUIRED = {name for name, _, _ in OPERATIONS} | {
    "LinkSend", "LinkReceive", "OlmixLinkOpen", "OlmixLinkClose", "OlmixLinkSetTimeout", "OlmixLinkSetTrace",
    "OlmixLinkStatusName"}


def export_name(function: str) -> str:
    """The name under which libolmix exports `function` on this platform."""
    if function == "OLMIX_Mirror2" and sys.platform == "win32":
        return "_OLMIX_Mirror2@16"
    return function


link_library, library = _loader.load()

functions: Dict[str, Callable[..., Any]] = {}
link_functions: Dict[str, Callable[..., Any]] = {}


def _declare(lib: ctypes.CDLL, table: Dict[str, Callable[..., Any]], name: str, symbol: str, restype: Any,
             argtypes: Tuple[Any, ...]) -> None:
    try:
        entry = lib[symbol]
    except AttributeError:
        if name in _REQUIRED:
            raise
        return
    entry.restype = restype
    entry.argtypes = argtypes
    table[name] = entry
    globals()[name] = entry


for _name, _, _restype, _argtypes in EXPORTS:
    _declare(library, functions, _name, export_name(_name), _restype, _argtypes)
for _name, _restype, _argtypes in LINK_EXPORTS:
    _declare(link_library, link_functions, _name, _name, _restype, _argtypes)

HAS_SESSIONS = "OLMIX_SessionInit" in functions and all(
    session_function(name) in functions for name, _, _ in OPERATIONS)


def has(name: str) -> bool:
    """Whether the loaded libolmix or link library exports `name`."""
    return name in functions or name in link_functions


def __getattr__(name: str) -> Any:
    # The exports are module attributes from the loop above; an attribute
    # that is not there is an export that the loaded libraries lack.
    raise AttributeError("olmix.raw: the loaded libraries do not export %s" % name)


def link_status_name(status: int) -> Optional[str]:
    """The link library's name of `status`, or None if it is no link status."""
    name: Optional[bytes] = link_functions["OlmixLinkStatusName"](status)
    return name.decode("ascii", "replace") if name is not None else None


def status_name(status: int) -> Optional[str]:
    """Every reading of `status` that libolmix knows, as one text
    (OLMIX_StatusName), or None when the library has no such export."""
    function = functions.get("OLMIX_StatusName")
    if function is None:
        return None
    size = 128
    while True:
        text = ctypes.create_string_buffer(size)
        length = int(function(status, text, size))
        if length < size:
            return text.value.decode("ascii", "replace")
        size = length + 1


def version() -> Optional[str]:
    """The library's version (OLMIX_Version), or None when it has no such export."""
    function = functions.get("OLMIX_Version")
    if function is None:
        return None
    text: Optional[bytes] = function()
    return text.decode("ascii") if text is not None else None
