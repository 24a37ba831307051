# SPDX-License-Identifier: MIT
"""Controllers used from several threads at once: each value that a thread
reads must be the one its own controller answers, never another thread's."""

from __future__ import annotations

import threading
from typing import Any, Callable, List

import olmix

THREADS = 8
ROUNDS = 600


def run_threads(count: int, work: Callable[[int], None]) -> None:
    """Runs work(0) .. work(count - 1) on as many threads, started together;
    raises the first failure of any of them."""
    start = threading.Barrier(count)
    failures: List[BaseException] = []

    def body(number: int) -> None:
        try:
            start.wait()
            work(number)
        except BaseException as error:  # noqa: B902 (handed to the main thread)
            failures.append(error)

    threads = [threading.Thread(target=body, args=(number,)) for number in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a thread hangs"
    if failures:
        raise failures[0]


def own_controller_rounds(link: olmix.Controller, number: int) -> None:
    """Writes this thread's own E parameters and name, then reads them back,
    and a fixed answer, round after round, each one checked."""
    name = "THREAD%d" % number
    link.cnc_rename(name)
    for round_ in range(ROUNDS):
        values = [number << 24 | round_ << 8 | k for k in range(3)]
        for k, value in enumerate(values):
            link.write_e(0, 1, k, value)
        assert link.read_e(0, [(1, 0, 3)]) == values, "thread %d round %d" % (number, round_)
        assert link.cn_name() == name
        spindle = link.spindle(0)
        assert spindle is not None and [record.tag for record in spindle] == list("SNM%")


def shared_controller_rounds(link: olmix.Controller, number: int) -> None:
    """Works on this thread's own E parameter (ref2 = its number) of a
    controller that every thread uses."""
    for round_ in range(ROUNDS):
        value = number << 16 | round_
        link.write_e(0, 2, number, value)
        assert link.read_e(0, [(2, number, 1)]) == [value], "thread %d round %d" % (number, round_)
        assert link.acc_modulation(0) == 100


def test_threads_with_a_controller_each_in_process() -> None:
    # Every "sim" link is a controller of its own: a value of another
    # thread's controller can only come from a crossed reply or buffer.
    def work(number: int) -> None:
        with olmix.Link("sim") as link:
            own_controller_rounds(link, number)

    run_threads(THREADS, work)


def test_threads_sharing_one_controller(transport: Any) -> None:
    open_link, _ = transport
    link = open_link()
    run_threads(THREADS, lambda number: shared_controller_rounds(link, number))
    assert link.read_e(0, [(2, number, 1) for number in range(THREADS)]) == \
        [number << 16 | (ROUNDS - 1) for number in range(THREADS)]


def controller_name(number: int) -> str:
    """The name that the simulated controller `number` starts with."""
    return "OLMIXSIM" if number == 0 else "OLMIX%03d" % number


def distinct_controller_rounds(link: olmix.Controller, number: int) -> None:
    """Reads what only the simulated controller `number` answers (its name,
    spindle speed and unwritten E parameter), and writes and reads back
    values of this thread's own, round after round."""
    unwritten = number << 20 | 1 << 16 | 7 if number else 0
    for round_ in range(ROUNDS):
        assert link.cn_name() == controller_name(number)
        assert link.read_e(0, [(1, 7, 1)]) == [unwritten], "thread %d round %d" % (number, round_)
        spindle = link.spindle(0)
        assert spindle is not None and (spindle[0].tag, spindle[0].value) == ("S", 12000 + 10 * number)
        value = number << 24 | round_
        link.write_e(0, 1, 2, value)
        assert link.read_e(0, [(1, 2, 1)]) == [value]


def test_threads_with_a_numbered_controller_each_in_process() -> None:
    # "sim:N": distinct machines in this process, one per thread.
    def work(number: int) -> None:
        with olmix.Link("sim:%d" % number) as link:
            distinct_controller_rounds(link, number)

    run_threads(THREADS, work)


def test_threads_with_a_controller_each_over_tcp(sim_server: Any) -> None:
    # olmix-sim --controllers N: distinct machines, one port each.
    server = sim_server("--controllers", "4")

    def work(number: int) -> None:
        with olmix.Link(server.addresses[number]) as link:
            distinct_controller_rounds(link, number)

    run_threads(len(server.addresses), work)


def test_threads_with_a_link_each_over_tcp(sim_server: Any) -> None:
    # One olmix-sim serves one controller to all its clients: each thread
    # keeps to its own E parameter on a link of its own.
    server = sim_server()

    def work(number: int) -> None:
        with olmix.Link(server.address) as link:
            shared_controller_rounds(link, number)

    run_threads(THREADS, work)
