# SPDX-License-Identifier: MIT
"""Controller: one method per operation, plain Python values back, and an
exception of olmix.errors for every status word other than 0.

Each Controller holds a libolmix session of its own, so controllers used
from different threads never share a request or reply buffer; one
Controller may be shared by threads too, its calls run one at a time."""

from __future__ import annotations

import ctypes
import enum
import operator
import threading
from types import TracebackType
from typing import (Any, Callable, Final, Iterable, List, Literal, Optional, Sequence, Tuple, Type, TypeVar, Union,
                    overload)

from . import raw
from .errors import error_for
from .records import (CurrentBlockRecord, CurrentLineRecord, DuplAxesRecord, FunctionGEntry, FunctionMEntry,
                      ObjectRef, ProgramLoopEntry, ProgramTreeEntry, TaggedTriple, TaggedValue)


class Mode(enum.IntEnum):
    """How an operation runs: both halves of the exchange, or one of them."""
    SEND_RECEIVE = raw.OLMIX_MODE_SEND_RECEIVE
    SEND_ONLY = raw.OLMIX_MODE_SEND_ONLY
    RECEIVE_ONLY = raw.OLMIX_MODE_RECEIVE_ONLY


MODE_SEND_RECEIVE: Final = Mode.SEND_RECEIVE
MODE_SEND_ONLY: Final = Mode.SEND_ONLY
MODE_RECEIVE_ONLY: Final = Mode.RECEIVE_ONLY

# The modes as a type checker tells them apart: a read that only sends
# returns None, one that receives returns what it copied.
SendOnly = Literal[Mode.SEND_ONLY, 1]
Receiving = Literal[Mode.SEND_RECEIVE, Mode.RECEIVE_ONLY, 0, 2]

Text = Union[str, bytes]
Entry = Union[ObjectRef, Tuple[int, int], Tuple[int, int, int], Sequence[int]]

R = TypeVar("R")
A = TypeVar("A")

# Without sessions in the loaded libolmix, its operations share one buffer
# pair each across the process: then every call of this package holds this
# lock from its send to its receive.
_CLASSIC_LOCK = threading.Lock()


# ---- arguments ----------------------------------------------------------------

def _integer(value: int, name: str) -> int:
    """`value` as an int; TypeError for a bool or anything else."""
    if isinstance(value, bool):
        raise TypeError("olmix: %s must be an integer, not a bool" % name)
    return operator.index(value)


def _unsigned(value: int, bits: int, name: str) -> int:
    """`value` as an int of `bits` bits; ValueError when it does not fit."""
    number = _integer(value, name)
    if not 0 <= number < 1 << bits:
        raise ValueError("olmix: %s must be 0 to %d (%d bits), not %d" % (name, (1 << bits) - 1, bits, number))
    return number


def _u16(value: int, name: str) -> int:
    return _unsigned(value, 16, name)


def _u32(value: int, name: str) -> int:
    return _unsigned(value, 32, name)


def _mode(mode: int) -> Mode:
    try:
        return Mode(operator.index(mode))
    except ValueError:
        raise ValueError("olmix: mode must be MODE_SEND_RECEIVE (0), MODE_SEND_ONLY (1) or "
                         "MODE_RECEIVE_ONLY (2), not %r" % (mode,)) from None


def _text(text: Text) -> bytes:
    """A text as the bytes sent: str in Latin-1, one byte per character."""
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise ValueError("olmix: a text ends at its first zero byte; this one holds one inside")
    return data


def _entries(entries: Iterable[Entry]) -> Tuple[List[ObjectRef], int, ctypes.Array[raw.ObjectRef]]:
    checked = []
    for position, entry in enumerate(entries):
        fields = tuple(entry)
        if len(fields) not in (2, 3):
            raise ValueError("olmix: list entry %d: (ref1, ref2) or (ref1, ref2, itemCount), not %r"
                             % (position, entry))
        checked.append(ObjectRef(*(_u16(field, "list entry %d %s" % (position, ObjectRef._fields[k]))
                                   for k, field in enumerate(fields))))
    array = (raw.ObjectRef * max(len(checked), 1))(*[raw.ObjectRef(*entry) for entry in checked])
    # The operation takes a 16-bit count: a longer list is given as 0xFFFF,
    # which meets the list limit, rather than wrapped around below it.
    return checked, min(len(checked), 0xFFFF), array


def _text_limit(data: bytes, longest: int, shortest: int = 0) -> Optional[str]:
    if shortest <= len(data) <= longest:
        return None
    return "text limit: %d characters, the operation takes %d to %d" % (len(data), shortest, longest)


def _list_limit(entries: Sequence[ObjectRef]) -> Optional[str]:
    if len(entries) <= raw.OLMIX_MAX_LIST_ENTRIES:
        return None
    return "list limit: %d entries, at most %d" % (len(entries), raw.OLMIX_MAX_LIST_ENTRIES)


def _item_limit(entries: Sequence[ObjectRef]) -> Optional[str]:
    total = sum(entry.itemCount for entry in entries)
    if len(entries) > raw.OLMIX_MAX_LIST_ENTRIES:
        return _list_limit(entries)
    if total <= raw.OLMIX_DUPL_AXES_RECORDS:
        return None
    return "list limit: item counts add up to %d, at most %d" % (total, raw.OLMIX_DUPL_AXES_RECORDS)


# ---- records ------------------------------------------------------------------

def _latin1(data: Sequence[int]) -> str:
    return bytes(data).decode("latin-1")


def _tagged_value(record: raw.TaggedValue) -> TaggedValue:
    return TaggedValue(chr(record.tag), record.value)


def _tagged_triple(record: raw.TaggedTriple) -> TaggedTriple:
    return TaggedTriple(chr(record.tag), record.value1, record.value2, record.value3)


def _fields(kind: Callable[..., R], record: ctypes.Structure) -> R:
    """The dataclass `kind` with the fields of the ctypes `record`."""
    values = {}
    for field in record._fields_:
        name = field[0]
        value = getattr(record, name)
        values[name] = tuple(value) if isinstance(value, ctypes.Array) else value
    return kind(**values)


def _scalar(area: Any) -> int:
    return int(area.value)


_LIMIT_STATUS = {name: raw.OLMIX_STATUS_LIST_LIMIT
                 for name in ("ReadOjectList", "OLMIX_ReadExxxxx", "OLMIX_ReadLxxx", "OLMIX_Dupl_Axes")}
_LIMIT_STATUS.update({name: raw.OLMIX_STATUS_TEXT_LIMIT
                      for name in ("OLMIX_DialWithModes", "OLMIX_DialWithModes_2", "OLMIX_ISO_Rename",
                                   "OLMIX_CNC_Rename", "OLMIX_WriteBloc2")})


def limit_status(function: str) -> Optional[int]:
    """The limit status of the classic export `function`, or None if it has
    no limit."""
    return _LIMIT_STATUS.get(function)


class Controller:
    """The operations on one controller, reached through an open link.

    `Controller(handle)` takes a LinkHandle opened by any link library (the
    controller's own, or olmixlink); `Link(address)` opens one with the
    project's link library. Every method takes the operation's arguments in
    their order, without the link and without the records to fill, and
    returns what the operation copied as plain values.

    Every integer argument must fit the width that the operation uses (16 or
    32 bits, unsigned): else ValueError, nothing is cut to fit. A status
    word other than 0 raises the OlmixError of its kind: LimitError (also a
    ValueError), LinkError and its LinkTimeoutError (also a TimeoutError),
    ConnectionLostError and ConnectFailedError (also ConnectionErrors), or
    ControllerError with the controller's status.

    `mode` splits an exchange: MODE_SEND_ONLY sends and returns None,
    MODE_RECEIVE_ONLY collects the reply of an earlier send of the same
    operation on this controller, from the same thread; MODE_SEND_RECEIVE
    (the default) does both.

    Calls on one Controller run one at a time (a lock of its own), so it may
    be shared by threads; calls on different Controllers run at the same
    time and never share storage. Leaving a `with` block closes it."""

    handle: int

    def __init__(self, handle: int) -> None:
        """Binds a controller to the open link `handle` (a 32-bit LinkHandle).

        Raises ValueError when `handle` is no 32-bit number, MemoryError when
        the library refuses the session's memory."""
        self.handle = _u32(handle, "handle")
        self._lock = threading.Lock()
        self._closed = False
        self._memory: Optional[ctypes.Array[ctypes.c_uint64]] = None
        self._session: Optional[ctypes.c_void_p] = None
        if raw.HAS_SESSIONS:
            size = int(raw.functions["OLMIX_SessionSize"]())
            # Whole 64-bit words: the memory is aligned as a session needs.
            self._memory = (ctypes.c_uint64 * ((size + raw.OLMIX_SESSION_ALIGNMENT - 1)
                                               // raw.OLMIX_SESSION_ALIGNMENT))()
            session = raw.functions["OLMIX_SessionInit"](self._memory, size, self.handle)
            if not session:
                raise MemoryError("olmix: OLMIX_SessionInit refused %d bytes" % size)
            self._session = ctypes.c_void_p(session)

    @property
    def uses_session(self) -> bool:
        """Whether the calls run on a libolmix session of this controller's
        own (True unless the loaded libolmix has no sessions)."""
        return self._session is not None

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._closed

    def close(self) -> None:
        """Releases the controller's session; a call after it raises
        ValueError. Waits for a call that runs on another thread."""
        with self._lock:
            self._release()

    def _release(self) -> None:
        self._closed = True
        self._session = None
        self._memory = None

    def __enter__(self: A) -> A:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return "%s(handle=%d%s)" % (type(self).__name__, self.handle, ", closed" if self._closed else "")

    # ---- the call --------------------------------------------------------------

    def _call(self, function: str, *arguments: Any, limit: Optional[str] = None) -> None:
        """Runs the operation `function` (its classic export name) with the
        arguments after the link; raises for a status other than 0."""
        with self._lock:
            if self._closed:
                raise ValueError("olmix: %r is closed" % self)
            if self._session is not None:
                status = int(raw.functions[raw.session_function(function)](self._session, *arguments))
            else:
                with _CLASSIC_LOCK:
                    status = int(raw.functions[function](self.handle, *arguments))
        if status != 0:
            raise error_for(status, function, limit if status == limit_status(function) else None)

    def _read(self, function: str, arguments: Tuple[Any, ...], mode: int, area: A,
              result: Callable[[A], R], limit: Optional[str] = None) -> Optional[R]:
        """Runs a read whose caller's area comes just before the mode;
        returns result(area), or None when the call only sends."""
        checked = _mode(mode)
        self._call(function, *arguments, area, checked, limit=limit)
        return None if checked == Mode.SEND_ONLY else result(area)

    # ---- object lists and variables --------------------------------------------

    @overload
    def read_object_list(self, object_code: int, index: int, entries: Iterable[Entry],
                         mode: Receiving = ...) -> List[int]: ...
    @overload
    def read_object_list(self, object_code: int, index: int, entries: Iterable[Entry], mode: SendOnly) -> None: ...
    @overload
    def read_object_list(self, object_code: int, index: int, entries: Iterable[Entry],
                         mode: int = ...) -> Optional[List[int]]: ...

    def read_object_list(self, object_code: int, index: int, entries: Iterable[Entry],
                         mode: int = MODE_SEND_RECEIVE) -> Optional[List[int]]:
        """Reads the values of list entries of any controller object.

        Args: `object_code` the object (16 bits), `index` its instance (16
        bits), `entries` up to 126 (ref1, ref2, itemCount) entries of 16-bit
        numbers (itemCount 1 when left out), `mode`.
        Returns as many 32-bit values as the item counts add up to, at most
        28, in the order of the entries; None when `mode` only sends.
        Raises LimitError for more than 126 entries, ValueError for a number
        out of its width, and the OlmixError of the status word."""
        return self._read_list("ReadOjectList", (_u16(object_code, "object_code"),), index, entries, mode)

    @overload
    def read_e(self, index: int, entries: Iterable[Entry], mode: Receiving = ...) -> List[int]: ...
    @overload
    def read_e(self, index: int, entries: Iterable[Entry], mode: SendOnly) -> None: ...
    @overload
    def read_e(self, index: int, entries: Iterable[Entry], mode: int = ...) -> Optional[List[int]]: ...

    def read_e(self, index: int, entries: Iterable[Entry], mode: int = MODE_SEND_RECEIVE) -> Optional[List[int]]:
        """Reads E parameters: read_object_list of object 15, the same
        arguments after the object, the same result and exceptions."""
        return self._read_list("OLMIX_ReadExxxxx", (), index, entries, mode)

    @overload
    def read_l(self, index: int, entries: Iterable[Entry], mode: Receiving = ...) -> List[int]: ...
    @overload
    def read_l(self, index: int, entries: Iterable[Entry], mode: SendOnly) -> None: ...
    @overload
    def read_l(self, index: int, entries: Iterable[Entry], mode: int = ...) -> Optional[List[int]]: ...

    def read_l(self, index: int, entries: Iterable[Entry], mode: int = MODE_SEND_RECEIVE) -> Optional[List[int]]:
        """Reads L variables: read_object_list of object 2, the same
        arguments after the object, the same result and exceptions."""
        return self._read_list("OLMIX_ReadLxxx", (), index, entries, mode)

    def _read_list(self, function: str, leading: Tuple[int, ...], index: int, entries: Iterable[Entry],
                   mode: int) -> Optional[List[int]]:
        checked, count, array = _entries(entries)
        values = (ctypes.c_uint32 * raw.OLMIX_MAX_LIST_VALUES)()
        wanted = min(sum(entry.itemCount for entry in checked), raw.OLMIX_MAX_LIST_VALUES)
        return self._read(function, leading + (_u16(index, "index"), count, array), mode, values,
                          lambda area: list(area[:wanted]), limit=_list_limit(checked))

    def write_e(self, index: int, ref1: int, ref2: int, value: int, mode: int = MODE_SEND_RECEIVE) -> None:
        """Writes one E parameter.

        Args: `index` the instance (16 bits), `ref1` and `ref2` the
        parameter (16 bits each), `value` the new value (32 bits), `mode`.
        Raises ControllerError when the controller refuses the write (a
        read-only parameter), ValueError for a number out of its width, and
        the OlmixError of the status word."""
        self._call("OLMIX_WriteE5E6", _u16(index, "index"), _u16(ref1, "ref1"), _u16(ref2, "ref2"),
                   _u32(value, "value"), _mode(mode))

    # ---- scalar state reads ----------------------------------------------------

    @overload
    def equiv_address(self, index: int, mode: Receiving = ...) -> bytes: ...
    @overload
    def equiv_address(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def equiv_address(self, index: int, mode: int = ...) -> Optional[bytes]: ...

    def equiv_address(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[bytes]:
        """Reads the 26 bytes of the equivalent address of instance `index`
        (16 bits). Returns them, or None when `mode` only sends. Raises
        ValueError for a number out of its width, and the OlmixError of the
        status word."""
        return self._read("OLMIX_Equiv_Address", (_u16(index, "index"),), mode,
                          (ctypes.c_uint8 * raw.OLMIX_EQUIV_ADDRESS_BYTES)(), bytes)

    @overload
    def acc_modulation(self, index: int, mode: Receiving = ...) -> int: ...
    @overload
    def acc_modulation(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def acc_modulation(self, index: int, mode: int = ...) -> Optional[int]: ...

    def acc_modulation(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[int]:
        """Reads the acceleration modulation byte of instance `index` (16
        bits). Returns it, or None when `mode` only sends. Raises ValueError
        for a number out of its width, and the OlmixError of the status word."""
        return self._read("OLMIX_Acc_Modulation", (_u16(index, "index"),), mode, ctypes.c_uint8(), _scalar)

    @overload
    def angular_shift(self, index: int, mode: Receiving = ...) -> TaggedValue: ...
    @overload
    def angular_shift(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def angular_shift(self, index: int, mode: int = ...) -> Optional[TaggedValue]: ...

    def angular_shift(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[TaggedValue]:
        """Reads the angular shift of instance `index` (16 bits). Returns
        its tag and value, or None when `mode` only sends. Raises ValueError
        for a number out of its width, and the OlmixError of the status word."""
        return self._read("OLMIX_Angular_Shift", (_u16(index, "index"),), mode, raw.TaggedValue(),
                          _tagged_value)

    @overload
    def mark(self, index: int, mode: Receiving = ...) -> Tuple[int, ...]: ...
    @overload
    def mark(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def mark(self, index: int, mode: int = ...) -> Optional[Tuple[int, ...]]: ...

    def mark(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[Tuple[int, ...]]:
        """Reads the nine mark words of instance `index` (16 bits). Returns
        them, or None when `mode` only sends. Raises ValueError for a number
        out of its width, and the OlmixError of the status word."""
        return self._read("OLMIX_Mark", (_u16(index, "index"),), mode,
                          (ctypes.c_uint16 * raw.OLMIX_MARK_WORDS)(), lambda area: tuple(int(word) for word in area))

    @overload
    def mirror(self, index: int, mode: Receiving = ...) -> int: ...
    @overload
    def mirror(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def mirror(self, index: int, mode: int = ...) -> Optional[int]: ...

    def mirror(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[int]:
        """Reads the mirror byte of instance `index` (16 bits). Returns it,
        or None when `mode` only sends. Raises ValueError for a number out
        of its width, and the OlmixError of the status word."""
        return self._read("OLMIX_Mirror", (_u16(index, "index"),), mode, ctypes.c_uint8(), _scalar)

    @overload
    def mirror2(self, index: int, mode: Receiving = ...) -> int: ...
    @overload
    def mirror2(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def mirror2(self, index: int, mode: int = ...) -> Optional[int]: ...

    def mirror2(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[int]:
        """Reads the mirror word of instance `index` (16 bits), sent most
        significant byte first (export _OLMIX_Mirror2@16 on Windows).
        Returns it, or None when `mode` only sends. Raises ValueError for a
        number out of its width, and the OlmixError of the status word."""
        return self._read("OLMIX_Mirror2", (_u16(index, "index"),), mode, ctypes.c_uint16(), _scalar)

    @overload
    def physical_axes(self, index: int, mode: Receiving = ...) -> bytes: ...
    @overload
    def physical_axes(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def physical_axes(self, index: int, mode: int = ...) -> Optional[bytes]: ...

    def physical_axes(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[bytes]:
        """Reads the 9 bytes of the physical axes of instance `index` (16
        bits). Returns them, or None when `mode` only sends. Raises
        ValueError for a number out of its width, and the OlmixError of the
        status word."""
        return self._read("OLMIX_Physical_Axes", (_u16(index, "index"),), mode,
                          (ctypes.c_uint8 * raw.OLMIX_PHYSICAL_AXES_BYTES)(), bytes)

    @overload
    def axes_data3(self, index: int, mode: Receiving = ...) -> int: ...
    @overload
    def axes_data3(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def axes_data3(self, index: int, mode: int = ...) -> Optional[int]: ...

    def axes_data3(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[int]:
        """Reads the axes data word of instance `index` (16 bits). Returns
        it, or None when `mode` only sends. Raises ValueError for a number
        out of its width, and the OlmixError of the status word (a pair
        status)."""
        return self._read("OLMIX_AxesData3", (_u16(index, "index"),), mode, ctypes.c_uint16(), _scalar)

    @overload
    def current_line(self, index: int, count: int = ..., mode: Receiving = ...) -> CurrentLineRecord: ...
    @overload
    def current_line(self, index: int, count: int, mode: SendOnly) -> None: ...
    @overload
    def current_line(self, index: int, count: int = ..., *, mode: SendOnly) -> None: ...
    @overload
    def current_line(self, index: int, count: int = ..., mode: int = ...) -> Optional[CurrentLineRecord]: ...

    def current_line(self, index: int, count: int = 1,
                     mode: int = MODE_SEND_RECEIVE) -> Optional[CurrentLineRecord]:
        """Reads the current line record of instance `index` (16 bits);
        `count` (16 bits) is passed to the controller. Returns the record,
        or None when `mode` only sends. Raises ValueError for a number out
        of its width, and the OlmixError of the status word."""
        return self._read("OLMIX_Current_Line", (_u16(index, "index"), _u16(count, "count")), mode,
                          raw.CurrentLineRecord(), lambda record: _fields(CurrentLineRecord, record))

    # ---- program state reads ---------------------------------------------------

    @overload
    def program_loop(self, index: int, entry_count: int = ..., mode: Receiving = ...) -> List[ProgramLoopEntry]: ...
    @overload
    def program_loop(self, index: int, entry_count: int, mode: SendOnly) -> None: ...
    @overload
    def program_loop(self, index: int, entry_count: int = ..., *, mode: SendOnly) -> None: ...
    @overload
    def program_loop(self, index: int, entry_count: int = ...,
                     mode: int = ...) -> Optional[List[ProgramLoopEntry]]: ...

    def program_loop(self, index: int, entry_count: int = raw.OLMIX_MAX_COUNTED_ENTRIES,
                     mode: int = MODE_SEND_RECEIVE) -> Optional[List[ProgramLoopEntry]]:
        """Reads program loop entries of instance `index` (16 bits).

        Asks for `entry_count` entries (16 bits). Returns the first
        min(entry_count, 8), or None when `mode` only sends. Raises
        ValueError for a number out of its width, and the OlmixError of the
        status word."""
        return self._counted("OLMIX_Program_Loop", raw.ProgramLoopEntry, ProgramLoopEntry, index, entry_count,
                             mode)

    @overload
    def program_tree(self, index: int, entry_count: int = ..., mode: Receiving = ...) -> List[ProgramTreeEntry]: ...
    @overload
    def program_tree(self, index: int, entry_count: int, mode: SendOnly) -> None: ...
    @overload
    def program_tree(self, index: int, entry_count: int = ..., *, mode: SendOnly) -> None: ...
    @overload
    def program_tree(self, index: int, entry_count: int = ...,
                     mode: int = ...) -> Optional[List[ProgramTreeEntry]]: ...

    def program_tree(self, index: int, entry_count: int = raw.OLMIX_MAX_COUNTED_ENTRIES,
                     mode: int = MODE_SEND_RECEIVE) -> Optional[List[ProgramTreeEntry]]:
        """Reads program tree entries of instance `index` (16 bits): as
        program_loop, each entry with its eight values."""
        return self._counted("OLMIX_Program_Tree", raw.ProgramTreeEntry, ProgramTreeEntry, index, entry_count,
                             mode)

    @overload
    def function_g(self, index: int, entry_count: int = ..., mode: Receiving = ...) -> List[FunctionGEntry]: ...
    @overload
    def function_g(self, index: int, entry_count: int, mode: SendOnly) -> None: ...
    @overload
    def function_g(self, index: int, entry_count: int = ..., *, mode: SendOnly) -> None: ...
    @overload
    def function_g(self, index: int, entry_count: int = ..., mode: int = ...) -> Optional[List[FunctionGEntry]]: ...

    def function_g(self, index: int, entry_count: int = raw.OLMIX_MAX_COUNTED_ENTRIES,
                   mode: int = MODE_SEND_RECEIVE) -> Optional[List[FunctionGEntry]]:
        """Reads the active G functions of instance `index` (16 bits): as
        program_loop."""
        return self._counted("OLMIX_Function_G", raw.FunctionGEntry, FunctionGEntry, index, entry_count, mode)

    @overload
    def function_m(self, index: int, entry_count: int = ..., mode: Receiving = ...) -> List[FunctionMEntry]: ...
    @overload
    def function_m(self, index: int, entry_count: int, mode: SendOnly) -> None: ...
    @overload
    def function_m(self, index: int, entry_count: int = ..., *, mode: SendOnly) -> None: ...
    @overload
    def function_m(self, index: int, entry_count: int = ..., mode: int = ...) -> Optional[List[FunctionMEntry]]: ...

    def function_m(self, index: int, entry_count: int = raw.OLMIX_MAX_COUNTED_ENTRIES,
                   mode: int = MODE_SEND_RECEIVE) -> Optional[List[FunctionMEntry]]:
        """Reads the active M functions of instance `index` (16 bits): as
        program_loop."""
        return self._counted("OLMIX_Function_M", raw.FunctionMEntry, FunctionMEntry, index, entry_count, mode)

    def _counted(self, function: str, record: Type[ctypes.Structure], kind: Callable[..., R], index: int,
                 entry_count: int, mode: int) -> Optional[List[R]]:
        count = _u16(entry_count, "entry_count")
        copied = min(count, raw.OLMIX_MAX_COUNTED_ENTRIES)
        return self._read(function, (_u16(index, "index"), count), mode, (record * max(copied, 1))(),
                          lambda area: [_fields(kind, entry) for entry in area[:copied]])

    @overload
    def current_block(self, index: int, count: int = ..., mode: Receiving = ...) -> CurrentBlockRecord: ...
    @overload
    def current_block(self, index: int, count: int, mode: SendOnly) -> None: ...
    @overload
    def current_block(self, index: int, count: int = ..., *, mode: SendOnly) -> None: ...
    @overload
    def current_block(self, index: int, count: int = ..., mode: int = ...) -> Optional[CurrentBlockRecord]: ...

    def current_block(self, index: int, count: int = 1,
                      mode: int = MODE_SEND_RECEIVE) -> Optional[CurrentBlockRecord]:
        """Reads the current block of instance `index` (16 bits); `count`
        (16 bits) is passed to the controller. Returns its two fields and
        its text, or None when `mode` only sends. Raises ValueError for a
        number out of its width, and the OlmixError of the status word."""
        return self._read("OLMIX_Current_Block", (_u16(index, "index"), _u16(count, "count")), mode,
                          raw.CurrentBlockRecord(),
                          lambda record: CurrentBlockRecord(record.word1, record.byte1,
                                                            _latin1(record.textBytes[:record.textCount])))

    @overload
    def comment(self, selector: int, mode: Receiving = ...) -> str: ...
    @overload
    def comment(self, selector: int, mode: SendOnly) -> None: ...
    @overload
    def comment(self, selector: int, mode: int = ...) -> Optional[str]: ...

    def comment(self, selector: int, mode: int = MODE_SEND_RECEIVE) -> Optional[str]:
        """Reads the comment that `selector` (32 bits) names. Returns its
        text, or None when `mode` only sends. Raises ValueError for a number
        out of its width, and the OlmixError of the status word."""
        return self._read("OLMIX_Comment", (_u32(selector, "selector"),), mode, raw.CommentRecord(),
                          lambda record: _latin1(record.textBytes[:record.textCount]))

    # ---- axis tables -----------------------------------------------------------

    @overload
    def position_opom(self, index: int, object_code: int, mode: Receiving = ...) -> List[TaggedTriple]: ...
    @overload
    def position_opom(self, index: int, object_code: int, mode: SendOnly) -> None: ...
    @overload
    def position_opom(self, index: int, object_code: int, mode: int = ...) -> Optional[List[TaggedTriple]]: ...

    def position_opom(self, index: int, object_code: int,
                      mode: int = MODE_SEND_RECEIVE) -> Optional[List[TaggedTriple]]:
        """Reads the nine position triples of object `object_code` (16
        bits; 17 OP, 18 OM), instance `index` (16 bits). Returns them, or
        None when `mode` only sends. Raises ValueError for a number out of
        its width, and the OlmixError of the status word."""
        checked = _mode(mode)
        records = (raw.TaggedTriple * 9)()
        self._call("OLMIX_Position_OPOM", _u16(index, "index"), records, checked,
                   _u16(object_code, "object_code"))
        return None if checked == Mode.SEND_ONLY else [_tagged_triple(record) for record in records]

    @overload
    def position_op(self, index: int, mode: Receiving = ...) -> List[TaggedTriple]: ...
    @overload
    def position_op(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def position_op(self, index: int, mode: int = ...) -> Optional[List[TaggedTriple]]: ...

    def position_op(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[List[TaggedTriple]]:
        """Reads the nine OP position triples (object 17): as position_opom."""
        return self._read("OLMIX_Position_OP", (_u16(index, "index"),), mode, (raw.TaggedTriple * 9)(),
                          lambda area: [_tagged_triple(record) for record in area])

    @overload
    def position_om(self, index: int, mode: Receiving = ...) -> List[TaggedTriple]: ...
    @overload
    def position_om(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def position_om(self, index: int, mode: int = ...) -> Optional[List[TaggedTriple]]: ...

    def position_om(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[List[TaggedTriple]]:
        """Reads the nine OM position triples (object 18): as position_opom."""
        return self._read("OLMIX_Position_OM", (_u16(index, "index"),), mode, (raw.TaggedTriple * 9)(),
                          lambda area: [_tagged_triple(record) for record in area])

    @overload
    def end_block(self, index: int, mode: Receiving = ...) -> List[TaggedValue]: ...
    @overload
    def end_block(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def end_block(self, index: int, mode: int = ...) -> Optional[List[TaggedValue]]: ...

    def end_block(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[List[TaggedValue]]:
        """Reads the 9 end-of-block tagged values of instance `index`: as spindle."""
        return self._tagged("OLMIX_End_Block", 9, index, mode)

    @overload
    def circle(self, index: int, mode: Receiving = ...) -> List[TaggedValue]: ...
    @overload
    def circle(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def circle(self, index: int, mode: int = ...) -> Optional[List[TaggedValue]]: ...

    def circle(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[List[TaggedValue]]:
        """Reads the 4 circle tagged values of instance `index`: as spindle."""
        return self._tagged("OLMIX_Circle", 4, index, mode)

    @overload
    def tool_direction(self, index: int, mode: Receiving = ...) -> List[TaggedValue]: ...
    @overload
    def tool_direction(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def tool_direction(self, index: int, mode: int = ...) -> Optional[List[TaggedValue]]: ...

    def tool_direction(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[List[TaggedValue]]:
        """Reads the 3 tool direction tagged values of instance `index`: as spindle."""
        return self._tagged("OLMIX_Tool_Direction", 3, index, mode)

    @overload
    def spindle(self, index: int, mode: Receiving = ...) -> List[TaggedValue]: ...
    @overload
    def spindle(self, index: int, mode: SendOnly) -> None: ...
    @overload
    def spindle(self, index: int, mode: int = ...) -> Optional[List[TaggedValue]]: ...

    def spindle(self, index: int, mode: int = MODE_SEND_RECEIVE) -> Optional[List[TaggedValue]]:
        """Reads the 4 spindle tagged values of instance `index` (16 bits).
        Returns them, each with its one-letter tag, or None when `mode` only
        sends. Raises ValueError for a number out of its width, and the
        OlmixError of the status word."""
        return self._tagged("OLMIX_Spindle", 4, index, mode)

    def _tagged(self, function: str, count: int, index: int, mode: int) -> Optional[List[TaggedValue]]:
        return self._read(function, (_u16(index, "index"),), mode, (raw.TaggedValue * count)(),
                          lambda area: [_tagged_value(record) for record in area])

    # ---- duplicated axes and controller identity -------------------------------

    @overload
    def dupl_axes(self, index: int, entries: Iterable[Entry], mode: Receiving = ...) -> List[DuplAxesRecord]: ...
    @overload
    def dupl_axes(self, index: int, entries: Iterable[Entry], mode: SendOnly) -> None: ...
    @overload
    def dupl_axes(self, index: int, entries: Iterable[Entry],
                  mode: int = ...) -> Optional[List[DuplAxesRecord]]: ...

    def dupl_axes(self, index: int, entries: Iterable[Entry],
                  mode: int = MODE_SEND_RECEIVE) -> Optional[List[DuplAxesRecord]]:
        """Reads the eight duplicated-axes records for list `entries`
        (16-bit (ref1, ref2, itemCount) entries whose item counts add up to
        at most 8) of instance `index` (16 bits). Returns the eight records,
        or None when `mode` only sends. Raises LimitError when the item
        counts add up to more than 8, ValueError for a number out of its
        width, and the OlmixError of the status word."""
        checked, count, array = _entries(entries)
        valid = _mode(mode)
        records = (raw.DuplAxesRecord * raw.OLMIX_DUPL_AXES_RECORDS)()
        self._call("OLMIX_Dupl_Axes", _u16(index, "index"), count, array, records, valid,
                   limit=_item_limit(checked))
        return None if valid == Mode.SEND_ONLY else [_fields(DuplAxesRecord, record) for record in records]

    @overload
    def cn_name(self, mode: Receiving = ...) -> str: ...
    @overload
    def cn_name(self, mode: SendOnly) -> None: ...
    @overload
    def cn_name(self, mode: int = ...) -> Optional[str]: ...

    def cn_name(self, mode: int = MODE_SEND_RECEIVE) -> Optional[str]:
        """Reads the controller's name. Returns it as text (the name object
        is a length byte and eight characters; the length byte is not part
        of the text), or None when `mode` only sends. Raises the OlmixError
        of the status word."""
        return self._read("OLMIX_CN_Name", (), mode, (ctypes.c_uint8 * raw.OLMIX_CN_NAME_BYTES)(),
                          lambda area: _latin1(area[1:1 + min(area[0], raw.OLMIX_CN_NAME_BYTES - 1)]))

    @overload
    def cnc_system(self, mode: Receiving = ...) -> Tuple[int, ...]: ...
    @overload
    def cnc_system(self, mode: SendOnly) -> None: ...
    @overload
    def cnc_system(self, mode: int = ...) -> Optional[Tuple[int, ...]]: ...

    def cnc_system(self, mode: int = MODE_SEND_RECEIVE) -> Optional[Tuple[int, ...]]:
        """Reads the controller's system words. Returns them without their
        count, or None when `mode` only sends. Raises the OlmixError of the
        status word."""
        words = (ctypes.c_uint16 * raw.OLMIX_CNC_SYSTEM_MAX_WORDS)()
        return self._read("OLMIX_CNC_System", (), mode, words,
                          lambda area: tuple(area[1:1 + min(area[0], raw.OLMIX_CNC_SYSTEM_MAX_WORDS - 1)]))

    # ---- text commands and the block write -------------------------------------

    def dial_with_modes(self, text: Text, mode: int = MODE_SEND_RECEIVE) -> None:
        """Sends the text command `text` (str in Latin-1, or bytes; up to
        126 characters) to object 20. Raises LimitError for a longer text,
        ValueError for a zero byte inside it or a character outside
        Latin-1, and the OlmixError of the status word."""
        data = _text(text)
        self._call("OLMIX_DialWithModes", data, _mode(mode), limit=_text_limit(data, raw.OLMIX_MAX_DIAL_TEXT))

    def dial_with_modes_2(self, text: Text, mode: int = MODE_SEND_RECEIVE) -> None:
        """Sends the text command `text` to object 29: as dial_with_modes."""
        data = _text(text)
        self._call("OLMIX_DialWithModes_2", data, _mode(mode), limit=_text_limit(data, raw.OLMIX_MAX_DIAL_TEXT))

    def iso_rename(self, count_value: int, first_value: int, second_value: int, text: Text,
                   mode: int = MODE_SEND_RECEIVE) -> None:
        """Sends the rename text `text` (up to 126 characters) with
        `count_value` (16 bits), `first_value` and `second_value` (32 bits
        each). Raises LimitError for a longer text, ValueError for a number
        out of its width or a text that cannot be sent, and the OlmixError
        of the status word."""
        data = _text(text)
        self._call("OLMIX_ISO_Rename", _u16(count_value, "count_value"), _u32(first_value, "first_value"),
                   _u32(second_value, "second_value"), data, _mode(mode),
                   limit=_text_limit(data, raw.OLMIX_MAX_DIAL_TEXT))

    def cnc_rename(self, text: Text, mode: int = MODE_SEND_RECEIVE) -> None:
        """Renames the controller to `text` (up to 8 characters); cn_name
        reads it back. Raises LimitError for a longer text, ValueError for a
        text that cannot be sent, and the OlmixError of the status word."""
        data = _text(text)
        self._call("OLMIX_CNC_Rename", data, _mode(mode), limit=_text_limit(data, raw.OLMIX_MAX_NAME_TEXT))

    def write_block(self, long_value: int, first_word: int, second_word: int, text: Text) -> None:
        """Writes the program block `text` (1 to 91 characters) with
        `long_value` (32 bits), `first_word` and `second_word` (16 bits
        each); always sends and waits (the operation has no mode). Raises
        LimitError for an empty or longer text, ValueError for a number out
        of its width or a text that cannot be sent, and the OlmixError of
        the status word."""
        data = _text(text)
        self._call("OLMIX_WriteBloc2", _u32(long_value, "long_value"), _u16(first_word, "first_word"),
                   _u16(second_word, "second_word"), data,
                   limit=_text_limit(data, raw.OLMIX_MAX_BLOCK_TEXT, 1))
