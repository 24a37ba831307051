# SPDX-License-Identifier: MIT
"""Every failure raises the exception of its kind: limits, the controller's
refusals, the link's failures (time-out, lost connection, no connection),
and arguments that do not fit the operation."""

from __future__ import annotations

import socket
from typing import Any, Callable, Iterator, List, Tuple

import pytest

import olmix
from olmix import raw


@pytest.fixture
def link(transport: Any) -> olmix.Link:
    open_link, _ = transport
    return open_link()


@pytest.fixture
def short_timeout() -> Iterator[None]:
    olmix.set_timeout(300)
    yield
    olmix.set_timeout(3000)


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def test_limits_raise_limit_errors(link: olmix.Link) -> None:
    cases: List[Tuple[int, str, Callable[..., Any], Tuple[Any, ...]]] = [
        (0xFFFD, "list limit: 127 entries", link.read_e, (0, [(0, k, 1) for k in range(127)])),
        (0xFFFD, "list limit: 127 entries", link.read_object_list, (2, 0, [(0, 0, 1)] * 127)),
        (0xFFFD, "list limit: 65537 entries", link.read_l, (0, [(0, 0, 1)] * 0x10001)),  # not its low 16 bits
        (0xFFFD, "list limit: item counts add up to 9", link.dupl_axes, (0, [(1, 1, 5), (2, 1, 4)])),
        (4, "text limit: 127", link.dial_with_modes, ("x" * 127,)),
        (4, "text limit: 127", link.dial_with_modes_2, ("x" * 127,)),
        (4, "text limit: 127", link.iso_rename, (1, 2, 3, "x" * 127)),
        (4, "text limit: 9", link.cnc_rename, ("NINE CHRS",)),
        (4, "text limit: 0", link.write_block, (1, 2, 3, "")),
        (4, "text limit: 92", link.write_block, (1, 2, 3, "x" * 92)),
    ]
    for status, name, call, arguments in cases:
        with pytest.raises(olmix.LimitError) as caught:
            call(*arguments)
        assert isinstance(caught.value, ValueError)
        assert (caught.value.status, caught.value.name[:len(name)]) == (status, name), call.__name__
    assert link.read_e(0, [(0, k, 0) for k in range(126)]) == [], "126 entries pass"
    link.dial_with_modes("x" * 126)
    with pytest.raises(ValueError):
        link.dial_with_modes("HO\0LD")
    with pytest.raises(ValueError):
        link.dial_with_modes("\u20ac")  # no Latin-1 character, no byte to send


def test_controller_refusals_carry_status_and_name(link: olmix.Link) -> None:
    cases = [  # byte status: the status byte alone; pair status: both bytes
        (link.spindle, (2,), 3, "OLMIX_Spindle"),  # no such instance
        (link.read_e, (0, [(16, 0, 1)]), 0x0103, "OLMIX_ReadExxxxx"),
        (link.write_e, (0, 9, 5, 1), 0x0104, "OLMIX_WriteE5E6"),
    ]
    for call, arguments, status, operation in cases:
        with pytest.raises(olmix.ControllerError) as caught:
            call(*arguments)
        error = caught.value
        assert (error.status, error.operation) == (status, operation)
        assert error.name == olmix.status_name(status) and error.name
        assert "0x%04X" % status in str(error) and error.name in str(error)
        assert (error.status_high, error.status_low) == (status >> 8, status & 0xFF)


def test_status_names_come_from_the_library() -> None:
    if not raw.has("OLMIX_StatusName"):
        pytest.fail("the wheel's libolmix has no OLMIX_StatusName")
    for status in (0x0004, 0x0103, 0xFFFD, 0xFE05):
        assert olmix.status_name(status) == raw.status_name(status)
    assert "time" in olmix.status_name(0xFE05).lower()
    assert olmix.status_name(0) == "success"


def test_link_time_out_is_a_timeout_error(sim_server: Any, short_timeout: None) -> None:
    server = sim_server("--delay-ms", "1500")
    with olmix.Link(server.address) as link:
        with pytest.raises(TimeoutError) as caught:
            link.mirror(0)
    assert isinstance(caught.value, olmix.LinkTimeoutError) and isinstance(caught.value, olmix.OlmixError)
    assert caught.value.status == raw.OLMIX_LINK_TIMEOUT


def test_lost_connection_is_a_connection_error(sim_server: Any, short_timeout: None) -> None:
    server = sim_server("--drop-after", "1")
    with olmix.Link(server.address) as link:
        assert link.acc_modulation(0) == 100
        with pytest.raises(ConnectionError) as lost:
            link.acc_modulation(0)  # the server closes the connection instead of answering
    assert isinstance(lost.value, olmix.ConnectionLostError) and isinstance(lost.value, olmix.LinkError)
    assert (lost.value.status, lost.value.operation) == (raw.OLMIX_LINK_CLOSED, "OLMIX_Acc_Modulation")


def test_tls_failures_are_tls_errors(sim_server: Any, short_timeout: None) -> None:
    plain = sim_server()
    with pytest.raises(ConnectionError) as not_tls:  # a TLS client to a plaintext server
        olmix.Link(plain.address.replace("tcp:", "tls:"))
    assert isinstance(not_tls.value, olmix.TlsError) and isinstance(not_tls.value, olmix.LinkError)
    assert not_tls.value.status == raw.OLMIX_LINK_TLS_NOT_TLS
    assert not_tls.value.name == "link library: peer does not speak TLS"


def test_failures_to_open_and_to_reach_a_link(short_timeout: None) -> None:
    with pytest.raises(ConnectionError) as refused:
        olmix.Link("tcp:127.0.0.1:%d" % free_loopback_port())  # nothing listens there
    assert isinstance(refused.value, olmix.ConnectFailedError)
    # A label above 63 bytes fits in no query: the name fails without one.
    with pytest.raises(olmix.ConnectFailedError) as unresolved:
        olmix.Link("tcp:%s.example:47800" % ("a" * 64))
    assert unresolved.value.status == raw.OLMIX_LINK_UNKNOWN_HOST
    assert unresolved.value.name == "link library: host name did not resolve"
    with pytest.raises(olmix.LinkError) as bad:
        olmix.Link("serial:1")
    assert bad.value.status == raw.OLMIX_LINK_BAD_ADDRESS and bad.value.operation == "OlmixLinkOpen"
    link = olmix.Link("sim")
    handle = link.handle
    link.close()
    link.close()  # a second close does nothing
    with pytest.raises(ValueError, match="closed"):
        link.spindle(0)
    with olmix.Controller(handle) as stale:  # a handle that the link library no longer knows
        with pytest.raises(olmix.LinkError) as unknown:
            stale.spindle(0)
    assert unknown.value.status == raw.OLMIX_LINK_UNKNOWN_HANDLE


def test_every_time_out_setting_refuses_a_value_out_of_range_alike() -> None:
    assert raw.has("OlmixLinkOpenWithTimeout"), "the wheel's link library has time-outs per link"
    longest = 3600000  # olmixlink.h
    with olmix.Link("sim") as link:
        settings: List[Tuple[str, Callable[[int], None]]] = [
            ("olmix.set_timeout", olmix.set_timeout),
            ("olmix.Link(timeout_ms=...)", lambda ms: olmix.Link("sim", timeout_ms=ms).close()),
            ("link.set_timeout", link.set_timeout),
        ]
        try:
            for value in (0, longest + 1, 1 << 32, -1):
                messages = set()
                for name, setting in settings:
                    with pytest.raises(olmix.BadTimeoutError) as caught:
                        setting(value)
                    assert isinstance(caught.value, ValueError), name
                    assert caught.value.status == raw.OLMIX_LINK_BAD_TIMEOUT, name
                    messages.add(str(caught.value))
                assert len(messages) == 1 and "%d ms" % value in messages.pop(), value
            for value in (1, longest):
                for _, setting in settings:
                    setting(value)
        finally:
            olmix.set_timeout(3000)


# ---- arguments that do not fit --------------------------------------------------

U16, U32 = 0xFFFF, 0xFFFFFFFF


Calls = List[Tuple[str, Callable[[int], Any]]]


def calls(link: olmix.Link) -> Tuple[Calls, Calls]:
    """Each integer argument of every method, as a call with that argument
    set to `n` and every other one valid."""
    return [
        ("read_object_list object_code", lambda n: link.read_object_list(n, 0, [(0, 0, 1)])),
        ("read_object_list index", lambda n: link.read_object_list(2, n, [(0, 0, 1)])),
        ("read_e entry ref1", lambda n: link.read_e(0, [(n, 0, 1)])),
        ("read_e entry ref2", lambda n: link.read_e(0, [(0, n, 1)])),
        ("read_l entry itemCount", lambda n: link.read_l(0, [(0, 0, n)])),
        ("write_e index", lambda n: link.write_e(n, 1, 2, 0)),
        ("write_e ref1", lambda n: link.write_e(0, n, 2, 0)),
        ("write_e ref2", lambda n: link.write_e(0, 1, n, 0)),
        ("spindle index", lambda n: link.spindle(n)),
        ("program_loop entry_count", lambda n: link.program_loop(0, n)),
        ("current_block count", lambda n: link.current_block(0, n)),
        ("current_line count", lambda n: link.current_line(0, n)),
        ("position_opom object_code", lambda n: link.position_opom(0, n)),
        ("dupl_axes index", lambda n: link.dupl_axes(n, [(1, 4, 1)])),
        ("iso_rename count_value", lambda n: link.iso_rename(n, 1, 2, "P1")),
        ("write_block first_word", lambda n: link.write_block(1, n, 2, "N1")),
        ("write_block second_word", lambda n: link.write_block(1, 2, n, "N1")),
    ], [
        ("write_e value", lambda n: link.write_e(0, 1, 2, n)),
        ("comment selector", lambda n: link.comment(n)),
        ("iso_rename first_value", lambda n: link.iso_rename(1, n, 2, "P1")),
        ("iso_rename second_value", lambda n: link.iso_rename(1, 2, n, "P1")),
        ("write_block long_value", lambda n: link.write_block(n, 1, 2, "N1")),
    ]


def test_every_integer_argument_is_checked_against_its_width() -> None:
    with olmix.Link("sim") as link:
        narrow, wide = calls(link)
        for widest, table in ((U16, narrow), (U32, wide)):
            for name, call in table:
                for bad in (widest + 1, 1 << 32, -1):
                    with pytest.raises(ValueError, match="must be 0 to %d" % widest):
                        call(bad)
                with pytest.raises(TypeError):
                    call(True)  # type: ignore[arg-type]
                try:  # the widest value passes to the controller, which may refuse it
                    call(widest)
                except olmix.ControllerError:
                    pass
                except olmix.LimitError as error:
                    assert "item counts" in error.name or "list limit" in error.name, name
        # Modes are the three of the exchange; the handle is 32 bits.
        for mode in (3, -1, 0x10001):
            with pytest.raises(ValueError, match="mode"):
                link.spindle(0, mode=mode)
        for handle in (-1, 1 << 32):
            with pytest.raises(ValueError, match="handle"):
                olmix.Controller(handle)
        with pytest.raises(ValueError, match="list entry 0"):
            link.read_e(0, [(1,)])  # type: ignore[list-item]


def test_nothing_is_sent_for_an_argument_out_of_range(sim_server: Any) -> None:
    # A refused argument leaves the controller untouched: the value written
    # next is the one read back, not a wrapped-around write before it.
    server = sim_server()
    with olmix.Link(server.address) as link:
        link.write_e(0, 1, 2, 7)
        with pytest.raises(ValueError):
            link.write_e(0x10000, 1, 2, 99)  # index 0 once cut to 16 bits
        with pytest.raises(ValueError):
            link.write_e(0, 1, 2, 1 << 32)  # value 0 once cut to 32 bits
        assert link.read_e(0, [(1, 2, 1)]) == [7]
        with pytest.raises(ValueError):
            link.cnc_rename(b"AB\0CD")
        assert link.cn_name() == "OLMIXSIM"


def test_time_out_of_one_link(sim_server: Any) -> None:
    server = sim_server("--delay-ms", "1500")
    if not raw.has("OlmixLinkOpenWithTimeout"):
        with pytest.raises(NotImplementedError):
            olmix.Link(server.address, timeout_ms=200)
        return
    with olmix.Link(server.address, timeout_ms=200) as link:
        with pytest.raises(olmix.LinkTimeoutError):
            link.mirror(0)
        link.set_timeout(4000)
        assert link.mirror(0) == 0x02  # within its own time-out, the process-wide one unchanged
        with pytest.raises(ValueError):
            link.set_timeout(1 << 32)
