# SPDX-License-Identifier: MIT
"""A host's script as mypy --strict sees it (test_package.py checks it
against the installed wheel; it is never run): a read that receives is typed
as what it copies, one that only sends as None, and a mode known only at
run time as either."""

from __future__ import annotations

from typing import List, Optional, Tuple, assert_type

import olmix


def read(controller: olmix.Controller, mode: olmix.Mode, number: int) -> None:
    assert_type(controller.spindle(0), List[olmix.TaggedValue])
    assert_type(controller.read_e(0, [(1, 2, 1)], mode=olmix.MODE_RECEIVE_ONLY), List[int])
    assert_type(controller.read_object_list(15, 0, [(1, 2)], olmix.MODE_SEND_RECEIVE), List[int])
    assert_type(controller.program_loop(0, 4), List[olmix.ProgramLoopEntry])
    assert_type(controller.current_block(0, mode=olmix.MODE_RECEIVE_ONLY), olmix.CurrentBlockRecord)
    assert_type(controller.position_opom(0, 17, 2), List[olmix.TaggedTriple])
    assert_type(controller.cnc_system(), Tuple[int, ...])
    assert_type(controller.cn_name(mode=olmix.MODE_SEND_ONLY), None)
    assert_type(controller.current_line(0, 1, olmix.MODE_SEND_ONLY), None)
    assert_type(controller.function_g(0, mode=olmix.MODE_SEND_ONLY), None)
    assert_type(controller.mirror(0, 1), None)
    assert_type(controller.spindle(0, mode), Optional[List[olmix.TaggedValue]])
    assert_type(controller.mark(0, number), Optional[Tuple[int, ...]])
    name: str = controller.cn_name()
    values: List[int] = controller.read_l(0, [(0, 0, 3)])
    print(name.strip(), sum(values), controller.spindle(0)[0].value)
