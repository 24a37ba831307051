# SPDX-License-Identifier: MIT
"""Links opened with the project's link library, and its settings: the
time-out, the frame trace and where its log lines go."""

from __future__ import annotations

import ctypes
import logging
import threading
from typing import Any, List, Optional

from . import raw
from .controller import Controller, _integer
from .errors import BadTimeoutError, error_for


def _timeout_ms(milliseconds: int) -> int:
    """`milliseconds` if the link library takes it as a time-out; else
    BadTimeoutError. Checked here for all three settings alike, since the
    process-wide one returns no status to raise from."""
    number = _integer(milliseconds, "a time-out")
    if not raw.OLMIX_LINK_SHORTEST_TIMEOUT_MS <= number <= raw.OLMIX_LINK_LONGEST_TIMEOUT_MS:
        raise BadTimeoutError(raw.OLMIX_LINK_BAD_TIMEOUT, "time-out limit: %d ms, the link library takes %d to %d ms"
                              % (number, raw.OLMIX_LINK_SHORTEST_TIMEOUT_MS, raw.OLMIX_LINK_LONGEST_TIMEOUT_MS))
    return number


class Link(Controller):
    """A controller reached through a link opened with the project's link
    library: "sim" for a simulated controller in this process (each link a
    controller of its own), "sim:N" for the simulated controller number N,
    "tcp:HOST:PORT" for olmix-sim or any peer of its framing, "tls:HOST:PORT"
    for the same inside TLS, the server checked against the system's trust
    store and HOST (TlsError when that fails). Closes the
    link on close() or on leaving a `with` block."""

    address: str

    def __init__(self, address: str = "sim", timeout_ms: Optional[int] = None) -> None:
        """Opens a link to `address`.

        `timeout_ms` (1 to 3600000) bounds the connect and this link's
        requests; without it the library's process-wide time-out applies.
        Raises ConnectFailedError when no connection can be made,
        LinkTimeoutError when the connect takes longer than the time-out,
        LinkError for an address that the link library does not take, and
        BadTimeoutError (also a ValueError) for a time-out out of range."""
        handle = raw.LinkHandle()
        encoded = address.encode("utf-8")
        if timeout_ms is None:
            status = int(raw.link_functions["OlmixLinkOpen"](encoded, ctypes.byref(handle)))
            operation = "OlmixLinkOpen"
        else:
            milliseconds = _timeout_ms(timeout_ms)
            open_with_timeout = raw.link_functions.get("OlmixLinkOpenWithTimeout")
            if open_with_timeout is not None:
                status = int(open_with_timeout(encoded, milliseconds, ctypes.byref(handle)))
                operation = "OlmixLinkOpenWithTimeout"
            else:
                raise NotImplementedError("olmix: the loaded link library has no time-out per link")
        if status != 0:
            raise error_for(status, operation)
        self.address = address
        try:
            super().__init__(handle.value)
        except BaseException:
            raw.link_functions["OlmixLinkClose"](handle.value)
            raise

    def set_timeout(self, milliseconds: int) -> None:
        """Sets this link's time-out (1 to 3600000 ms) for its requests and
        connects from now on. Raises BadTimeoutError (also a ValueError)
        for a value out of range, NotImplementedError when the loaded link
        library has no time-out per link, and the LinkError of its status."""
        checked = _timeout_ms(milliseconds)
        function = raw.link_functions.get("OlmixLinkSetLinkTimeout")
        if function is None:
            raise NotImplementedError("olmix: the loaded link library has no time-out per link")
        with self._lock:
            if self.closed:
                raise ValueError("olmix: %r is closed" % self)
            status = int(function(self.handle, checked))
        if status != 0:
            raise error_for(status, "OlmixLinkSetLinkTimeout")

    def close(self) -> None:
        """Closes the link; a second close does nothing. Waits for a call
        that runs on another thread. Raises the LinkError of the link
        library's status."""
        with self._lock:
            if self.closed:
                return
            self._release()
            status = int(raw.link_functions["OlmixLinkClose"](self.handle))
        if status != 0:
            raise error_for(status, "OlmixLinkClose")

    def __repr__(self) -> str:
        return "Link(%r, handle=%d%s)" % (self.address, self.handle, ", closed" if self.closed else "")


def set_timeout(milliseconds: int) -> None:
    """Sets how long a request may wait for its reply, and a connect for its
    connection, from now on, for every link of the process that has no
    time-out of its own (1 to 3600000 ms). Raises BadTimeoutError (also a
    ValueError) for a value out of range, and leaves the time-out as it was."""
    raw.link_functions["OlmixLinkSetTimeout"](_timeout_ms(milliseconds))


def set_trace(enabled: bool) -> None:
    """Turns on or off the trace of every request and reply frame (to
    stderr, or to the log that log_to_logging set)."""
    raw.link_functions["OlmixLinkSetTrace"](1 if enabled else 0)


# Every callback handed to the link library is kept for the life of the
# process: a thread of the library may still be in one that was replaced.
_log_lock = threading.Lock()
_log_callbacks: List[Any] = []


def log_to_logging(logger: Optional[logging.Logger] = None, level: int = logging.DEBUG) -> None:
    """Sends each trace line and each failure line of the link library to
    `logger` (by default the logger "olmix.link") at `level`, in place of
    stderr. Raises NotImplementedError when the loaded link library has no
    log hook."""
    function = raw.link_functions.get("OlmixLinkSetLogHandler")
    if function is None:
        raise NotImplementedError("olmix: the loaded link library has no log hook")
    target = logger if logger is not None else logging.getLogger("olmix.link")

    def deliver(_context: Optional[int], line: Optional[bytes]) -> None:
        if line is not None:
            target.log(level, "%s", line.decode("utf-8", "replace").rstrip("\n"))

    with _log_lock:
        callback = raw.OlmixLinkLogHandler(deliver)
        _log_callbacks.append(callback)
        function(callback, None)


def log_to_stderr() -> None:
    """Gives the link library's lines back to stderr. Raises
    NotImplementedError when the loaded link library has no log hook."""
    function = raw.link_functions.get("OlmixLinkSetLogHandler")
    if function is None:
        raise NotImplementedError("olmix: the loaded link library has no log hook")
    with _log_lock:
        function(raw.OlmixLinkLogHandler(), None)  # a NULL function pointer
