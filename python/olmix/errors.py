# SPDX-License-Identifier: MIT
"""The exceptions of olmix, one class per kind of failure, all under
OlmixError, and the names of status words."""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple, Type

from . import raw


class OlmixError(Exception):
    """An operation returned a status word other than 0.

    `status` is the word as the operation returned it; `name` says what it
    is (every reading that fits it); `operation` is the export that
    returned it, or None."""

    status: int
    name: str
    operation: Optional[str]

    def __init__(self, status: int, name: str, operation: Optional[str] = None) -> None:
        self.status = status
        self.name = name
        self.operation = operation
        where = operation + ": " if operation else ""
        super().__init__("%sstatus %d (0x%04X): %s" % (where, status, status, name))

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.status, self.name, self.operation))


class LimitError(OlmixError, ValueError):
    """The arguments exceed what the operation takes (a list of more than
    126 entries, item counts above 8, a text too long or empty); refused
    before anything was sent."""


class LinkError(OlmixError):
    """The link library failed the call (its status is 0xFE01 to 0xFE13)."""


class BadTimeoutError(LinkError, ValueError):
    """A time-out outside what the link library takes (1 to 3600000 ms);
    refused before anything was set."""


class LinkTimeoutError(LinkError, TimeoutError):
    """No reply came within the link's time-out."""


class ConnectionLostError(LinkError, ConnectionError):
    """The connection to the controller was closed or lost."""


class ConnectFailedError(LinkError, ConnectionError):
    """No connection could be made to the controller's address, or its host
    name did not resolve (OLMIX_LINK_UNKNOWN_HOST)."""


class TlsError(LinkError, ConnectionError):
    """The TLS of a tls: link failed: the handshake, the server's
    certificate, a peer that does not speak TLS, unusable settings, or a
    link library built without TLS; the link library's log says why."""


class ControllerError(OlmixError):
    """The controller refused the request, or answered with another reply
    code than the one expected (these share one range of status words).
    For the operations with a pair status, `status` is status high * 256 +
    status low; `status_high` and `status_low` are the two bytes."""

    @property
    def status_high(self) -> int:
        """The status word's high byte."""
        return self.status >> 8

    @property
    def status_low(self) -> int:
        """The status word's low byte."""
        return self.status & 0xFF


_LINK_ERRORS: Dict[int, Type[LinkError]] = {
    raw.OLMIX_LINK_TIMEOUT: LinkTimeoutError,
    raw.OLMIX_LINK_CLOSED: ConnectionLostError,
    raw.OLMIX_LINK_CONNECT_FAILED: ConnectFailedError,
    raw.OLMIX_LINK_BAD_TIMEOUT: BadTimeoutError,
    raw.OLMIX_LINK_UNKNOWN_HOST: ConnectFailedError,
    raw.OLMIX_LINK_TLS_HANDSHAKE: TlsError,
    raw.OLMIX_LINK_TLS_CERTIFICATE: TlsError,
    raw.OLMIX_LINK_TLS_NOT_TLS: TlsError,
    raw.OLMIX_LINK_TLS_SETTINGS: TlsError,
    raw.OLMIX_LINK_TLS_UNAVAILABLE: TlsError,
}


def status_name(status: int) -> str:
    """Every reading of the status word `status`, as one text: from the
    library's naming of status words (OLMIX_StatusName) where the loaded
    libolmix has it, else from the link library's names."""
    if status == 0:
        return "success"
    name = raw.status_name(status)
    if name:
        return name
    link_name = raw.link_status_name(status)
    if link_name is not None:
        return "link: " + link_name
    return "controller status or unexpected reply code"


def error_for(status: int, operation: Optional[str], limit: Optional[str] = None) -> OlmixError:
    """The exception for the status word `status` (not 0) of `operation`;
    `limit` describes the limit that the call's arguments exceed, if they do
    and the status is the operation's limit status."""
    if limit is not None:
        return LimitError(status, limit, operation)
    if raw.link_status_name(status) is not None:
        return _LINK_ERRORS.get(status, LinkError)(status, status_name(status), operation)
    return ControllerError(status, status_name(status), operation)
