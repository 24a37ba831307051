# SPDX-License-Identifier: MIT
"""Every operation of the binding against the simulated controller, in this
process ("sim") and over TCP (an olmix-sim of its own on a free port)."""

from __future__ import annotations

import ctypes
from typing import Any

import pytest

import olmix
from olmix import raw

# What the simulated controller answers that does not move with the program.
SYSTEM_WORDS = (0x0102, 3, 2, 1, 0x00A5, 8)
COMMENTS = ("(SIMULATED PART - POCKET 60 X 30)", "(TOOL T1 D10 END MILL)", "(WORK OFFSET G54)")
REFUSED_INSTANCE = 3  # the controller's status byte: index names nothing
REFUSED_WRITE = 0x0104  # pair status of a refused write: class 1, reason 4


@pytest.fixture
def link(transport: Any) -> olmix.Link:
    open_link, _ = transport
    return open_link()


def test_scalar_state_and_identity_reads(link: olmix.Link) -> None:
    equiv = b"".join((0x4000 + 2 * 0x20 + k).to_bytes(2, "little") for k in range(13))
    cases = [
        (link.equiv_address, (2,), equiv),
        (link.acc_modulation, (0,), 100),
        (link.angular_shift, (0,), olmix.TaggedValue("A", 150000)),
        (link.mark, (0,), (3, 3, 3, 0, 0, 0, 0, 0, 0)),
        (link.mirror, (0,), 0x02),
        (link.mirror2, (0,), 0x0102),  # sent most significant byte first
        (link.physical_axes, (0,), bytes([1, 2, 3, 0, 0, 0, 0, 0, 0])),
        (link.axes_data3, (0,), 0x0307),
        (link.cn_name, (), "OLMIXSIM"),  # the text, without its length byte
        (link.cnc_system, (), SYSTEM_WORDS),
    ]
    for call, arguments, expected in cases:
        assert call(*arguments) == expected, call.__name__


def test_axis_tables_carry_one_letter_tags(link: olmix.Link) -> None:
    spindle = link.spindle(0)
    assert spindle is not None
    assert [r.tag for r in spindle] == list("SNM%")
    assert (spindle[0].value, spindle[2].value, spindle[3].value) == (12000, 3, 100)
    assert link.circle(0) == [olmix.TaggedValue("I", (-15000) & 0xFFFFFFFF), olmix.TaggedValue("J", 0),
                              olmix.TaggedValue("K", 0), olmix.TaggedValue("R", 15000)]
    assert link.tool_direction(0) == [olmix.TaggedValue("I", 0), olmix.TaggedValue("J", 0),
                                      olmix.TaggedValue("K", 1000000)]
    end = link.end_block(0)
    assert end is not None and [r.tag for r in end] == ["X", "Y", "Z"] + ["\0"] * 6
    for table in (link.position_op(0), link.position_om(0), link.position_opom(0, 17)):
        assert table is not None and len(table) == 9
        assert [r.tag for r in table[:4]] == ["X", "Y", "Z", "\0"]
    # Held, the program stands still: OM is OP moved by the machine origin.
    link.dial_with_modes("HOLD")
    op, om = link.position_op(0), link.position_om(0)
    assert op is not None and om is not None
    for axis, origin in enumerate((100000, 50000, -200000)):
        assert (om[axis].value1 - op[axis].value1) & 0xFFFFFFFF == origin & 0xFFFFFFFF
        assert (om[axis].value2 - op[axis].value2) & 0xFFFFFFFF == origin & 0xFFFFFFFF
        assert om[axis].value3 == op[axis].value3


@pytest.mark.parametrize("asked, copied", [(0, 0), (3, 3), (8, 8), (20, 8), (0xFFFF, 8)])
def test_counted_reads_copy_at_most_eight(link: olmix.Link, asked: int, copied: int) -> None:
    loop = link.program_loop(0, asked)
    assert loop is not None and len(loop) == copied


def test_program_reads(link: olmix.Link) -> None:
    loop = link.program_loop(0, 1)
    assert loop is not None and loop[0].byte1 == 1
    tree = link.program_tree(0, 2)
    assert tree is not None
    assert (tree[0].word1, tree[1].byte1, tree[1].values[1:]) == (35, 1, (100, 200, 300, 400, 500, 600, 700))
    g = link.function_g(0, 8)
    assert g is not None and [(e.value1, e.byte1) for e in g] == [(k + 1, 1) for k in range(8)]
    assert g[1:3] == [olmix.FunctionGEntry(2, 17, 1), olmix.FunctionGEntry(3, 90, 1)]
    m = link.function_m(0, 4)
    assert m is not None and m[0] == olmix.FunctionMEntry(1, 3, 1, 0)
    assert (m[2].value2, m[3].value2) == (48, 99)
    block = link.current_block(0)
    assert block is not None and block.text.startswith("N") and block.byte1 == 0
    assert [link.comment(selector) for selector in range(3)] == list(COMMENTS)
    assert isinstance(link.current_line(0), olmix.CurrentLineRecord)


def test_e_parameters_write_and_read_back(link: olmix.Link) -> None:
    for value in (1234, 0, 0xFFFFFFFF, 0x80000001):
        link.write_e(3, 1, 2, value)
        assert link.read_e(3, [(1, 2, 1)]) == [value]
    link.write_e(3, 1, 6, 66)
    assert link.read_e(3, [olmix.ObjectRef(1, 2), (1, 5, 3)]) == [0x80000001, 0, 66, 0]
    assert link.read_object_list(15, 3, [(1, 6)]) == [66]
    assert link.read_e(4, [(1, 6, 1)]) == [0], "another index, another parameter"
    # Families 8 to 15 are the machine's own: readable, not writable.
    assert link.read_e(0, [(9, 5, 2)]) == [(9 << 16) | 5, (9 << 16) | 6]
    assert link.read_e(0, []) == []


def test_l_variables_follow_the_motion_until_held(link: olmix.Link) -> None:
    def motion() -> int:
        values = link.read_l(0, [(0, 0, 1)])
        assert values is not None
        return values[0]

    assert len(link.read_l(0, [(0, 0, 3)])) == 3
    assert motion() < motion()
    link.dial_with_modes("HOLD")
    assert motion() == motion()
    link.dial_with_modes("CYCLE")
    assert motion() < motion()


def test_dupl_axes(link: olmix.Link) -> None:
    records = link.dupl_axes(0, [(1, 4, 2), (3, 7, 1)])
    assert records is not None and len(records) == 8
    assert [(r.byte1, r.byte2, r.value1, r.value2) for r in records[:3]] == \
        [(1, 4, 1000000, 0), (1, 5, 1000000, 500), (3, 7, 1000000, 0)]
    assert records[3:] == [olmix.DuplAxesRecord(0, 0, 0, 0, 0)] * 5


def test_text_commands_renames_and_block_write(transport: Any) -> None:
    open_link, journal = transport
    link = open_link()
    link.dial_with_modes("G00 X0")
    link.dial_with_modes_2(b"MDI 2")
    link.iso_rename(7, 0x01020304, 5, "P1234")
    link.cnc_rename("CELL7")
    assert link.cn_name() == "CELL7"
    link.cnc_rename("12345678")
    assert link.cn_name() == "12345678"
    link.write_block(0x00012345, 7, 9, "N100 G01 X5.")
    assert link.current_block(0) == olmix.CurrentBlockRecord(7, 9, "N100 G01 X5.")
    assert link.current_line(0) == olmix.CurrentLineRecord(0x00012345, 7, 9)
    link.write_block(1, 2, 3, "Y" * raw.OLMIX_MAX_BLOCK_TEXT)
    block = link.current_block(0)
    assert block is not None and block.text == "Y" * raw.OLMIX_MAX_BLOCK_TEXT
    records = journal()
    if records is not None:  # olmix-sim prints what it was sent
        for text in ("G00 X0", "MDI 2", "P1234", "CELL7", "N100 G01 X5."):
            assert text in records


def test_split_exchange(link: olmix.Link) -> None:
    assert link.spindle(0, mode=olmix.MODE_SEND_ONLY) is None
    spindle = link.spindle(0, mode=olmix.MODE_RECEIVE_ONLY)
    assert spindle is not None and spindle[0].value == 12000
    link.write_e(1, 2, 3, 44)
    assert link.read_e(1, [(2, 3, 1)], mode=olmix.MODE_SEND_ONLY) is None
    assert link.read_e(1, [(2, 3, 1)], mode=olmix.MODE_RECEIVE_ONLY) == [44]
    assert link.position_opom(0, 18, mode=olmix.MODE_SEND_ONLY) is None
    assert len(link.position_opom(0, 18, mode=olmix.MODE_RECEIVE_ONLY)) == 9


def test_raw_exports_return_the_status_word(link: olmix.Link) -> None:
    handle = link.handle
    spindle = (raw.TaggedValue * 4)()
    assert raw.OLMIX_Spindle(handle, 0, spindle, raw.OLMIX_MODE_SEND_RECEIVE) == 0
    assert spindle[0].value == 12000 and spindle[0].tag == ord("S")
    word = ctypes.c_uint16()
    assert raw.OLMIX_Mirror2(handle, 0, ctypes.byref(word), 0) == 0
    assert word.value == 0x0102
    assert raw.OLMIX_WriteE5E6(handle, 0, 9, 0, 1, 0) == REFUSED_WRITE
    refs = (raw.ObjectRef * 127)()
    values = (ctypes.c_uint32 * raw.OLMIX_MAX_LIST_VALUES)()
    assert raw.OLMIX_ReadExxxxx(handle, 0, 127, refs, values, 0) == raw.OLMIX_STATUS_LIST_LIMIT
    assert raw.OLMIX_CNC_Rename(handle, b"TOO LONG NAME", 0) == raw.OLMIX_STATUS_TEXT_LIMIT
    name = (ctypes.c_uint8 * raw.OLMIX_CN_NAME_BYTES)()
    assert raw.OLMIX_CN_Name(handle, name, 0) == 0
    assert bytes(name) == b"\x08OLMIXSIM", "raw keeps the name object as it is, length byte first"
