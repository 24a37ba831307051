# SPDX-License-Identifier: MIT
"""A thin Pythonic layer over the exports: one method per operation, plain
Python values back, and OlmixError for every status word other than 0."""

import ctypes
from dataclasses import dataclass
from typing import NamedTuple, Tuple

from . import raw

MODE_SEND_RECEIVE = raw.OLMIX_MODE_SEND_RECEIVE
MODE_SEND_ONLY = raw.OLMIX_MODE_SEND_ONLY
MODE_RECEIVE_ONLY = raw.OLMIX_MODE_RECEIVE_ONLY


class OlmixError(Exception):
    """An operation returned a status word other than 0.

    `status` is the word as the operation returned it, `name` says what it
    is as far as the word tells: a limit status, a link-library status, or
    else the controller's status or a reply code that was not the expected
    one (these share one range of values). `operation` is the export."""

    def __init__(self, status, name, operation=None):
        self.status = status
        self.name = name
        self.operation = operation
        where = operation + ": " if operation else ""
        super().__init__("%sstatus %d (0x%04X): %s" % (where, status, status, name))


def status_name(status, limit=None):
    """A name for `status`; `limit` names the limit status that the call's
    arguments exceed, if they do."""
    if status == 0:
        return "success"
    if limit is not None:
        return limit
    name = raw.link_status_name(status)
    if name is not None:
        return "link: " + name
    return "controller status or unexpected reply code"


# ---- records, as plain values ---------------------------------------------------

class ObjectRef(NamedTuple):
    """One list entry; any (ref1, ref2, itemCount) triple serves as well."""
    ref1: int
    ref2: int
    itemCount: int = 1


@dataclass(frozen=True)
class TaggedValue:
    tag: int
    value: int


@dataclass(frozen=True)
class TaggedTriple:
    tag: int
    value1: int
    value2: int
    value3: int


@dataclass(frozen=True)
class CurrentLineRecord:
    value1: int
    word1: int
    word2: int


@dataclass(frozen=True)
class ProgramLoopEntry:
    byte1: int
    byte2: int


@dataclass(frozen=True)
class ProgramTreeEntry:
    value1: int
    word1: int
    byte1: int
    values: Tuple[int, ...]


@dataclass(frozen=True)
class FunctionGEntry:
    value1: int
    value2: int
    byte1: int


@dataclass(frozen=True)
class FunctionMEntry:
    value1: int
    value2: int
    word1: int
    word2: int


@dataclass(frozen=True)
class CurrentBlockRecord:
    word1: int
    byte1: int
    text: bytes  # the textCount bytes of textBytes


@dataclass(frozen=True)
class DuplAxesRecord:
    byte1: int
    byte2: int
    value1: int
    value2: int
    value3: int


def _plain(kind, record):
    """The dataclass `kind` with the fields of the ctypes `record`."""
    values = {}
    for name, _ in record._fields_:
        value = getattr(record, name)
        values[name] = tuple(value) if isinstance(value, ctypes.Array) else value
    return kind(**values)


def _text(text):
    """A text as the bytes sent: str in Latin-1, one byte per character."""
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise ValueError("olmix: a text ends at its first zero byte; this one holds one inside")
    return data


def _object_list(entries):
    entries = [ObjectRef(*entry) for entry in entries]
    array = (raw.ObjectRef * max(len(entries), 1))(*[raw.ObjectRef(*entry) for entry in entries])
    # The operation reads the low 16 bits of the count: a longer list must
    # meet the limit, not wrap around below it.
    return entries, min(len(entries), 0xFFFF), array


def _sends_only(mode):
    return mode & 0xFFFF == MODE_SEND_ONLY


_LIST_LIMIT = "list limit: more than %d entries" % raw.OLMIX_MAX_LIST_ENTRIES
_ITEM_LIMIT = "list limit: item counts add up to more than %d" % raw.OLMIX_DUPL_AXES_RECORDS


def _text_limit(data, longest, shortest=0):
    if shortest <= len(data) <= longest:
        return None
    return "text limit: %d characters, the operation takes %d to %d" % (len(data), shortest, longest)


class Controller:
    """The operations on one open link, by its LinkHandle.

    Every method takes the operation's arguments in their order, without the
    link and without the records to fill, and returns what the operation
    copied as plain values. `mode` splits an exchange: MODE_SEND_ONLY sends
    and returns None, MODE_RECEIVE_ONLY collects the reply of an earlier
    send; MODE_SEND_RECEIVE (the default) does both."""

    def __init__(self, handle):
        self.handle = handle

    def _call(self, function, *arguments, limit=None):
        status = raw.functions[function](self.handle, *arguments)
        if status != 0:
            raise OlmixError(status, status_name(status, limit if status == limit_status(function) else None),
                             function)
        return status

    def _read(self, function, arguments, mode, area, result):
        """Runs a read whose caller's area comes before the mode; returns
        result(area), or None when the call only sends."""
        self._call(function, *arguments, area, mode)
        return None if _sends_only(mode) else result(area)

    # ---- object lists and variables ---------------------------------------------

    def read_object_list(self, object_code, index, entries, mode=MODE_SEND_RECEIVE):
        """The values of the list entries of object `object_code`: as many as
        the item counts of the list add up to, at most 28."""
        return self._read_list("ReadOjectList", (object_code,), index, entries, mode)

    def read_e(self, index, entries, mode=MODE_SEND_RECEIVE):
        """read_object_list of the E parameters (object 15)."""
        return self._read_list("OLMIX_ReadExxxxx", (), index, entries, mode)

    def read_l(self, index, entries, mode=MODE_SEND_RECEIVE):
        """read_object_list of the L variables (object 2)."""
        return self._read_list("OLMIX_ReadLxxx", (), index, entries, mode)

    def _read_list(self, function, leading, index, entries, mode):
        entries, count, array = _object_list(entries)
        values = (ctypes.c_uint32 * raw.OLMIX_MAX_LIST_VALUES)()
        limit = _LIST_LIMIT if count > raw.OLMIX_MAX_LIST_ENTRIES else None
        self._call(function, *leading, index, count, array, values, mode, limit=limit)
        if _sends_only(mode):
            return None
        wanted = sum(entry.itemCount & 0xFFFF for entry in entries)
        return list(values[:min(wanted, raw.OLMIX_MAX_LIST_VALUES)])

    def write_e(self, index, ref1, ref2, value, mode=MODE_SEND_RECEIVE):
        """Writes one E parameter."""
        self._call("OLMIX_WriteE5E6", index, ref1, ref2, value, mode)

    # ---- scalar state reads -----------------------------------------------------

    def equiv_address(self, index, mode=MODE_SEND_RECEIVE):
        """The 26 bytes of the equivalent address."""
        return self._read("OLMIX_Equiv_Address", (index,), mode,
                          (ctypes.c_uint8 * raw.OLMIX_EQUIV_ADDRESS_BYTES)(), bytes)

    def acc_modulation(self, index, mode=MODE_SEND_RECEIVE):
        return self._read("OLMIX_Acc_Modulation", (index,), mode, ctypes.c_uint8(), _value)

    def angular_shift(self, index, mode=MODE_SEND_RECEIVE):
        return self._read("OLMIX_Angular_Shift", (index,), mode, raw.TaggedValue(),
                          lambda record: _plain(TaggedValue, record))

    def mark(self, index, mode=MODE_SEND_RECEIVE):
        """The nine mark words."""
        return self._read("OLMIX_Mark", (index,), mode, (ctypes.c_uint16 * raw.OLMIX_MARK_WORDS)(), tuple)

    def mirror(self, index, mode=MODE_SEND_RECEIVE):
        return self._read("OLMIX_Mirror", (index,), mode, ctypes.c_uint8(), _value)

    def mirror2(self, index, mode=MODE_SEND_RECEIVE):
        """The mirror word (export _OLMIX_Mirror2@16 on Windows)."""
        return self._read("OLMIX_Mirror2", (index,), mode, ctypes.c_uint16(), _value)

    def physical_axes(self, index, mode=MODE_SEND_RECEIVE):
        """The 9 bytes of the physical axes."""
        return self._read("OLMIX_Physical_Axes", (index,), mode,
                          (ctypes.c_uint8 * raw.OLMIX_PHYSICAL_AXES_BYTES)(), bytes)

    def axes_data3(self, index, mode=MODE_SEND_RECEIVE):
        return self._read("OLMIX_AxesData3", (index,), mode, ctypes.c_uint16(), _value)

    def current_line(self, index, count=1, mode=MODE_SEND_RECEIVE):
        return self._read("OLMIX_Current_Line", (index, count), mode, raw.CurrentLineRecord(),
                          lambda record: _plain(CurrentLineRecord, record))

    # ---- program state reads ----------------------------------------------------

    def program_loop(self, index, entry_count=raw.OLMIX_MAX_COUNTED_ENTRIES, mode=MODE_SEND_RECEIVE):
        """Asks for `entry_count` entries; returns the first min(entry_count, 8)."""
        return self._counted("OLMIX_Program_Loop", raw.ProgramLoopEntry, ProgramLoopEntry, index, entry_count,
                             mode)

    def program_tree(self, index, entry_count=raw.OLMIX_MAX_COUNTED_ENTRIES, mode=MODE_SEND_RECEIVE):
        return self._counted("OLMIX_Program_Tree", raw.ProgramTreeEntry, ProgramTreeEntry, index, entry_count,
                             mode)

    def function_g(self, index, entry_count=raw.OLMIX_MAX_COUNTED_ENTRIES, mode=MODE_SEND_RECEIVE):
        return self._counted("OLMIX_Function_G", raw.FunctionGEntry, FunctionGEntry, index, entry_count, mode)

    def function_m(self, index, entry_count=raw.OLMIX_MAX_COUNTED_ENTRIES, mode=MODE_SEND_RECEIVE):
        return self._counted("OLMIX_Function_M", raw.FunctionMEntry, FunctionMEntry, index, entry_count, mode)

    def _counted(self, function, record, kind, index, entry_count, mode):
        copied = min(entry_count & 0xFFFF, raw.OLMIX_MAX_COUNTED_ENTRIES)
        return self._read(function, (index, entry_count), mode, (record * max(copied, 1))(),
                          lambda area: [_plain(kind, entry) for entry in area[:copied]])

    def current_block(self, index, count=1, mode=MODE_SEND_RECEIVE):
        return self._read("OLMIX_Current_Block", (index, count), mode, raw.CurrentBlockRecord(),
                          lambda record: CurrentBlockRecord(record.word1, record.byte1,
                                                            bytes(record.textBytes[:record.textCount])))

    def comment(self, selector, mode=MODE_SEND_RECEIVE):
        """The comment's text bytes."""
        return self._read("OLMIX_Comment", (selector,), mode, raw.CommentRecord(),
                          lambda record: bytes(record.textBytes[:record.textCount]))

    # ---- axis tables ------------------------------------------------------------

    def position_opom(self, index, object_code, mode=MODE_SEND_RECEIVE):
        """The nine position triples of object `object_code`."""
        records = (raw.TaggedTriple * 9)()
        self._call("OLMIX_Position_OPOM", index, records, mode, object_code)
        return None if _sends_only(mode) else [_plain(TaggedTriple, record) for record in records]

    def position_op(self, index, mode=MODE_SEND_RECEIVE):
        return self._tagged("OLMIX_Position_OP", raw.TaggedTriple, TaggedTriple, 9, index, mode)

    def position_om(self, index, mode=MODE_SEND_RECEIVE):
        return self._tagged("OLMIX_Position_OM", raw.TaggedTriple, TaggedTriple, 9, index, mode)

    def end_block(self, index, mode=MODE_SEND_RECEIVE):
        return self._tagged("OLMIX_End_Block", raw.TaggedValue, TaggedValue, 9, index, mode)

    def circle(self, index, mode=MODE_SEND_RECEIVE):
        return self._tagged("OLMIX_Circle", raw.TaggedValue, TaggedValue, 4, index, mode)

    def tool_direction(self, index, mode=MODE_SEND_RECEIVE):
        return self._tagged("OLMIX_Tool_Direction", raw.TaggedValue, TaggedValue, 3, index, mode)

    def spindle(self, index, mode=MODE_SEND_RECEIVE):
        return self._tagged("OLMIX_Spindle", raw.TaggedValue, TaggedValue, 4, index, mode)

    def _tagged(self, function, record, kind, count, index, mode):
        return self._read(function, (index,), mode, (record * count)(),
                          lambda area: [_plain(kind, entry) for entry in area])

    # ---- duplicated axes and controller identity --------------------------------

    def dupl_axes(self, index, entries, mode=MODE_SEND_RECEIVE):
        """The eight duplicated-axes records; the item counts of `entries`
        must add up to at most 8."""
        _, count, array = _object_list(entries)
        records = (raw.DuplAxesRecord * raw.OLMIX_DUPL_AXES_RECORDS)()
        self._call("OLMIX_Dupl_Axes", index, count, array, records, mode, limit=_ITEM_LIMIT)
        return None if _sends_only(mode) else [_plain(DuplAxesRecord, record) for record in records]

    def cn_name(self, mode=MODE_SEND_RECEIVE):
        """The nine bytes of the name object, as they stand."""
        return self._read("OLMIX_CN_Name", (), mode, (ctypes.c_uint8 * raw.OLMIX_CN_NAME_BYTES)(), bytes)

    def cnc_system(self, mode=MODE_SEND_RECEIVE):
        """The system word list (without its count)."""
        words = (ctypes.c_uint16 * raw.OLMIX_CNC_SYSTEM_MAX_WORDS)()
        return self._read("OLMIX_CNC_System", (), mode, words,
                          lambda area: tuple(area[1:1 + min(area[0], raw.OLMIX_CNC_SYSTEM_MAX_WORDS - 1)]))

    # ---- text commands and the block write --------------------------------------

    def dial_with_modes(self, text, mode=MODE_SEND_RECEIVE):
        """Sends a text command of up to 126 characters (object 20)."""
        data = _text(text)
        self._call("OLMIX_DialWithModes", data, mode, limit=_text_limit(data, raw.OLMIX_MAX_DIAL_TEXT))

    def dial_with_modes_2(self, text, mode=MODE_SEND_RECEIVE):
        """Sends a text command of up to 126 characters (object 29)."""
        data = _text(text)
        self._call("OLMIX_DialWithModes_2", data, mode, limit=_text_limit(data, raw.OLMIX_MAX_DIAL_TEXT))

    def iso_rename(self, count_value, first_value, second_value, text, mode=MODE_SEND_RECEIVE):
        data = _text(text)
        self._call("OLMIX_ISO_Rename", count_value, first_value, second_value, data, mode,
                   limit=_text_limit(data, raw.OLMIX_MAX_DIAL_TEXT))

    def cnc_rename(self, text, mode=MODE_SEND_RECEIVE):
        """Renames the controller (up to 8 characters)."""
        data = _text(text)
        self._call("OLMIX_CNC_Rename", data, mode, limit=_text_limit(data, raw.OLMIX_MAX_NAME_TEXT))

    def write_block(self, long_value, first_word, second_word, text):
        """Writes a program block of 1 to 91 characters; always sends and
        waits (OLMIX_WriteBloc2 has no mode)."""
        data = _text(text)
        self._call("OLMIX_WriteBloc2", long_value, first_word, second_word, data,
                   limit=_text_limit(data, raw.OLMIX_MAX_BLOCK_TEXT, 1))


def _value(scalar):
    return scalar.value


_LIMIT_STATUS = {name: raw.OLMIX_STATUS_LIST_LIMIT
                 for name in ("ReadOjectList", "OLMIX_ReadExxxxx", "OLMIX_ReadLxxx", "OLMIX_Dupl_Axes")}
_LIMIT_STATUS.update({name: raw.OLMIX_STATUS_TEXT_LIMIT
                      for name in ("OLMIX_DialWithModes", "OLMIX_DialWithModes_2", "OLMIX_ISO_Rename",
                                   "OLMIX_CNC_Rename", "OLMIX_WriteBloc2")})


def limit_status(function):
    """The limit status of the export `function`, or None if it has no limit."""
    return _LIMIT_STATUS.get(function)


class Link(Controller):
    """A link opened through the project's link library: "sim" for a
    simulated controller in this process, "tcp:HOST:PORT" for olmix-sim or
    any peer of its framing. Closes on leaving a `with` block."""

    def __init__(self, address="sim"):
        handle = raw.LinkHandle()
        status = raw.OlmixLinkOpen(address.encode("utf-8"), ctypes.byref(handle))
        if status != 0:
            raise OlmixError(status, status_name(status), "OlmixLinkOpen")
        super().__init__(handle.value)
        self.address = address
        self.closed = False

    def close(self):
        if self.closed:
            return
        self.closed = True
        status = raw.OlmixLinkClose(self.handle)
        if status != 0:
            raise OlmixError(status, status_name(status), "OlmixLinkClose")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "Link(%r, handle=%d%s)" % (self.address, self.handle, ", closed" if self.closed else "")


def set_timeout(milliseconds):
    """How long a request over TCP may wait for its reply, from now on."""
    raw.OlmixLinkSetTimeout(milliseconds)


def set_trace(enabled):
    """Prints every request and reply frame to stderr."""
    raw.OlmixLinkSetTrace(1 if enabled else 0)
