# SPDX-License-Identifier: MIT
"""Every operation of the Python layer against the simulated controller, in
this process ("sim") and over TCP (an olmix-sim server on a free port).

Runs against the libraries that olmix finds (see olmix/_loader.py) and the
olmix-sim program named by OLMIX_SIM_PROGRAM or found on PATH."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import unittest

import olmix
from olmix import OlmixError, raw

SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# What the simulated controller answers that does not move with the program.
SYSTEM_WORDS = (0x0102, 3, 2, 1, 0x00A5, 8)
INITIAL_NAME = b"\x08OLMIXSIM"
COMMENTS = (b"(SIMULATED PART - POCKET 60 X 30)", b"(TOOL T1 D10 END MILL)", b"(WORK OFFSET G54)")
REFUSED_INSTANCE = 3  # the controller's status byte: index names nothing
REFUSED_WRITE = 0x0104  # pair status of a refused write: class 1, reason 4


def sim_program():
    program = os.environ.get("OLMIX_SIM_PROGRAM") or shutil.which("olmix-sim")
    if not program:
        raise RuntimeError("olmix-sim not found: set OLMIX_SIM_PROGRAM or put it on PATH")
    return program


class SimServer:
    """An olmix-sim process on a free loopback port."""

    def __init__(self, *options):
        self.output = None
        self.process = subprocess.Popen([sim_program(), "--port", "0", *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline()
        match = re.match(r"listening on (\S+):(\d+)$", first.strip())
        if not match:
            self.stop()
            raise RuntimeError("olmix-sim said %r" % first)
        self.address = "tcp:%s:%s" % match.groups()

    def stop(self):
        """Ends the server; returns what it printed after its first line."""
        if self.output is None:
            if self.process.poll() is None:
                self.process.terminate()
            self.output, _ = self.process.communicate(timeout=10)
        return self.output


class Operations:
    """The cases, run once per transport by the classes below."""

    def open_link(self):
        raise NotImplementedError

    def journal(self):
        """The records that the controller printed, or None if it prints none."""
        return None

    def setUp(self):
        self.link = self.open_link()
        self.addCleanup(self.link.close)

    def assertStatus(self, status, name_pattern, call, *arguments, **keywords):
        with self.assertRaises(OlmixError) as caught:
            call(*arguments, **keywords)
        self.assertEqual(caught.exception.status, status)
        self.assertRegex(caught.exception.name, name_pattern)
        return caught.exception

    # ---- reads with fixed answers -------------------------------------------------

    def test_scalar_state_and_identity_reads(self):
        link = self.link
        equiv = b"".join((0x4000 + 2 * 0x20 + k).to_bytes(2, "little") for k in range(13))
        cases = [
            (link.equiv_address, (2,), equiv),
            (link.acc_modulation, (0,), 100),
            (link.angular_shift, (0,), olmix.TaggedValue(ord("A"), 150000)),
            (link.mark, (0,), (3, 3, 3, 0, 0, 0, 0, 0, 0)),
            (link.mirror, (0,), 0x02),
            (link.mirror2, (0,), 0x0102),  # sent most significant byte first
            (link.physical_axes, (0,), bytes([1, 2, 3, 0, 0, 0, 0, 0, 0])),
            (link.axes_data3, (0,), 0x0307),
            (link.cn_name, (), INITIAL_NAME),
            (link.cnc_system, (), SYSTEM_WORDS),
        ]
        for call, arguments, expected in cases:
            with self.subTest(call.__name__):
                self.assertEqual(call(*arguments), expected)

    def test_axis_tables(self):
        link = self.link
        spindle = link.spindle(0)
        self.assertEqual([r.tag for r in spindle], [ord(c) for c in "SNM%"])
        self.assertEqual((spindle[0].value, spindle[2].value, spindle[3].value), (12000, 3, 100))
        self.assertEqual(link.circle(0), [olmix.TaggedValue(ord("I"), (-15000) & 0xFFFFFFFF),
                                          olmix.TaggedValue(ord("J"), 0), olmix.TaggedValue(ord("K"), 0),
                                          olmix.TaggedValue(ord("R"), 15000)])
        self.assertEqual([(r.tag, r.value) for r in link.tool_direction(0)],
                         [(ord("I"), 0), (ord("J"), 0), (ord("K"), 1000000)])
        end = link.end_block(0)
        self.assertEqual([r.tag for r in end], [ord("X"), ord("Y"), ord("Z")] + [0] * 6)
        for name, table in (("op", link.position_op(0)), ("om", link.position_om(0)),
                            ("opom 17", link.position_opom(0, 17))):
            with self.subTest(name):
                self.assertEqual(len(table), 9)
                self.assertEqual([r.tag for r in table[:4]], [ord("X"), ord("Y"), ord("Z"), 0])
        # Held, the program stands still: OM is OP moved by the machine origin.
        link.dial_with_modes("HOLD")
        op, om = link.position_op(0), link.position_om(0)
        for axis, origin in enumerate((100000, 50000, -200000)):
            with self.subTest(axis=axis):
                self.assertEqual((om[axis].value1 - op[axis].value1) & 0xFFFFFFFF, origin & 0xFFFFFFFF)
                self.assertEqual((om[axis].value2 - op[axis].value2) & 0xFFFFFFFF, origin & 0xFFFFFFFF)
                self.assertEqual(om[axis].value3, op[axis].value3)

    def test_program_reads(self):
        link = self.link
        for asked, copied in ((0, 0), (3, 3), (8, 8), (20, 8), (0x10003, 3)):
            with self.subTest(entry_count=asked):
                self.assertEqual(len(link.program_loop(0, asked)), copied)
        self.assertEqual(link.program_loop(0, 1)[0].byte1, 1)
        tree = link.program_tree(0, 2)
        self.assertEqual((tree[0].word1, tree[1].byte1, tree[1].values[1:]), (35, 1, (100, 200, 300, 400, 500,
                                                                                       600, 700)))
        g = link.function_g(0, 8)
        self.assertEqual([(e.value1, e.byte1) for e in g], [(k + 1, 1) for k in range(8)])
        self.assertEqual(g[1:3], [olmix.FunctionGEntry(2, 17, 1), olmix.FunctionGEntry(3, 90, 1)])
        m = link.function_m(0, 4)
        self.assertEqual(m[0], olmix.FunctionMEntry(1, 3, 1, 0))
        self.assertEqual((m[2].value2, m[3].value2), (48, 99))
        block = link.current_block(0)
        self.assertRegex(block.text, rb"^N\d+ ")
        self.assertEqual(block.byte1, 0)
        for selector, text in enumerate(COMMENTS):
            with self.subTest(comment=selector):
                self.assertEqual(link.comment(selector), text)
        self.assertIsInstance(link.current_line(0), olmix.CurrentLineRecord)

    # ---- variables --------------------------------------------------------------------

    def test_e_parameters_write_and_read_back(self):
        link = self.link
        for value in (1234, 0, 0xFFFFFFFF, 0x80000001):
            with self.subTest(value=value):
                link.write_e(3, 1, 2, value)
                self.assertEqual(link.read_e(3, [(1, 2, 1)]), [value])
        link.write_e(3, 1, 6, 66)
        self.assertEqual(link.read_e(3, [olmix.ObjectRef(1, 2), (1, 5, 3)]), [0x80000001, 0, 66, 0])
        self.assertEqual(link.read_object_list(15, 3, [(1, 6, 1)]), [66])
        self.assertEqual(link.read_e(4, [(1, 6, 1)]), [0], "another index, another parameter")
        # Families 8 to 15 are the machine's own: readable, not writable.
        self.assertEqual(link.read_e(0, [(9, 5, 2)]), [(9 << 16) | 5, (9 << 16) | 6])
        error = self.assertStatus(REFUSED_WRITE, "controller", link.write_e, 0, 9, 5, 1)
        self.assertEqual(error.operation, "OLMIX_WriteE5E6")
        self.assertEqual(link.read_e(0, []), [])

    def test_l_variables_follow_the_motion_until_held(self):
        link = self.link
        motion = lambda: link.read_l(0, [(0, 0, 1)])[0]  # noqa: E731
        self.assertEqual(len(link.read_l(0, [(0, 0, 3)])), 3)
        self.assertLess(motion(), motion())
        link.dial_with_modes("HOLD")
        self.assertEqual(motion(), motion())
        link.dial_with_modes("CYCLE")
        self.assertLess(motion(), motion())

    def test_dupl_axes(self):
        records = self.link.dupl_axes(0, [(1, 4, 2), (3, 7, 1)])
        self.assertEqual(len(records), 8)
        self.assertEqual([(r.byte1, r.byte2, r.value1, r.value2) for r in records[:3]],
                         [(1, 4, 1000000, 0), (1, 5, 1000000, 500), (3, 7, 1000000, 0)])
        self.assertEqual(records[3:], [olmix.DuplAxesRecord(0, 0, 0, 0, 0)] * 5)

    # ---- commands and writes ----------------------------------------------------------

    def test_text_commands_renames_and_block_write(self):
        link = self.link
        link.dial_with_modes("G00 X0")
        link.dial_with_modes_2(b"MDI 2")
        link.iso_rename(7, 0x01020304, 5, "P1234")
        link.cnc_rename("CELL7")
        self.assertEqual(link.cn_name(), b"\x05CELL7\0\0\0")
        link.cnc_rename("12345678")
        self.assertEqual(link.cn_name(), b"\x0812345678")
        link.write_block(0x00012345, 7, 9, "N100 G01 X5.")
        self.assertEqual(link.current_block(0), olmix.CurrentBlockRecord(7, 9, b"N100 G01 X5."))
        self.assertEqual(link.current_line(0), olmix.CurrentLineRecord(0x00012345, 7, 9))
        link.write_block(1, 2, 3, "Y" * raw.OLMIX_MAX_BLOCK_TEXT)
        self.assertEqual(link.current_block(0).text, b"Y" * raw.OLMIX_MAX_BLOCK_TEXT)
        journal = self.journal()
        if journal is not None:
            for text in ("G00 X0", "MDI 2", "P1234", "CELL7", "N100 G01 X5."):
                self.assertIn(text, journal)

    # ---- statuses -----------------------------------------------------------------------

    def test_limits_raise_with_the_limit_status(self):
        link = self.link
        cases = [
            (0xFFFD, "list limit", link.read_e, (0, [(0, k, 1) for k in range(127)])),
            (0xFFFD, "list limit", link.read_object_list, (2, 0, [(0, 0, 1)] * 127)),
            (0xFFFD, "list limit", link.read_l, (0, [(0, 0, 1)] * 0x10001)),  # not the low 16 bits: 1
            (0xFFFD, "item counts", link.dupl_axes, (0, [(1, 1, 5), (2, 1, 4)])),
            (4, "text limit", link.dial_with_modes, ("x" * 127,)),
            (4, "text limit", link.dial_with_modes_2, ("x" * 127,)),
            (4, "text limit", link.iso_rename, (1, 2, 3, "x" * 127)),
            (4, "text limit", link.cnc_rename, ("NINE CHRS",)),
            (4, "text limit", link.write_block, (1, 2, 3, "")),
            (4, "text limit", link.write_block, (1, 2, 3, "x" * 92)),
        ]
        for status, name, call, arguments in cases:
            with self.subTest(call.__name__, status=status):
                self.assertStatus(status, name, call, *arguments)
        self.assertEqual(len(link.read_e(0, [(0, k, 0) for k in range(126)])), 0, "126 entries pass")
        link.dial_with_modes("x" * 126)
        with self.assertRaises(ValueError):
            link.dial_with_modes("HO\0LD")

    def test_controller_refusals_raise_with_its_status(self):
        # Byte status: the status byte alone; pair status: both bytes.
        self.assertStatus(REFUSED_INSTANCE, "controller", self.link.spindle, 2)
        self.assertStatus(0x0103, "controller", self.link.read_e, 0, [(16, 0, 1)])

    def test_split_exchange(self):
        link = self.link
        self.assertIsNone(link.spindle(0, mode=olmix.MODE_SEND_ONLY))
        self.assertEqual(link.spindle(0, mode=olmix.MODE_RECEIVE_ONLY)[0].value, 12000)
        link.write_e(1, 2, 3, 44)
        self.assertIsNone(link.read_e(1, [(2, 3, 1)], mode=olmix.MODE_SEND_ONLY))
        self.assertEqual(link.read_e(1, [(2, 3, 1)], mode=olmix.MODE_RECEIVE_ONLY), [44])
        self.assertIsNone(link.position_opom(0, 18, mode=olmix.MODE_SEND_ONLY))
        self.assertEqual(len(link.position_opom(0, 18, mode=olmix.MODE_RECEIVE_ONLY)), 9)

    def test_raw_exports_return_the_status_word(self):
        handle = self.link.handle
        spindle = (raw.TaggedValue * 4)()
        self.assertEqual(raw.OLMIX_Spindle(handle, 0, spindle, raw.OLMIX_MODE_SEND_RECEIVE), 0)
        self.assertEqual(spindle[0].value, 12000)
        word = ctypes.c_uint16()
        self.assertEqual(raw.OLMIX_Mirror2(handle, 0, ctypes.byref(word), 0), 0)
        self.assertEqual(word.value, 0x0102)
        self.assertEqual(raw.OLMIX_WriteE5E6(handle, 0, 9, 0, 1, 0), REFUSED_WRITE)
        refs = (raw.ObjectRef * 127)()
        values = (ctypes.c_uint32 * raw.OLMIX_MAX_LIST_VALUES)()
        self.assertEqual(raw.OLMIX_ReadExxxxx(handle, 0, 127, refs, values, 0), raw.OLMIX_STATUS_LIST_LIMIT)
        self.assertEqual(raw.OLMIX_CNC_Rename(handle, b"TOO LONG NAME", 0), raw.OLMIX_STATUS_TEXT_LIMIT)

    def test_failures_of_the_link(self):
        handle = self.link.handle
        self.link.close()
        error = self.assertStatus(0xFE01, "^link: ", olmix.Controller(handle).spindle, 0)
        self.assertEqual(error.operation, "OLMIX_Spindle")
        self.assertStatus(0xFE06, "^link: ", olmix.Link, "serial:1")


class InProcess(Operations, unittest.TestCase):
    """Each "sim" link opens a simulated controller of its own."""

    def open_link(self):
        return olmix.Link("sim")


@unittest.skipIf(sys.platform == "win32", "olmix-sim serves POSIX systems")
class OverTcp(Operations, unittest.TestCase):
    """One olmix-sim server for each case, since a server's clients share its
    controller."""

    def open_link(self):
        self.server = SimServer()
        self.addCleanup(self.server.stop)
        return olmix.Link(self.server.address)

    def journal(self):
        self.link.close()
        return self.server.stop()

    def test_lost_connection_raises_the_link_status(self):
        server = SimServer("--drop-after", "1")
        self.addCleanup(server.stop)
        with olmix.Link(server.address) as link:
            self.assertEqual(link.acc_modulation(0), 100)
            with self.assertRaises(OlmixError) as caught:
                link.acc_modulation(0)
            self.assertIn(caught.exception.status, (0xFE02, 0xFE05))
            self.assertEqual(caught.exception.name, "link: " + raw.link_status_name(caught.exception.status))
            self.assertStatus(0xFE02, "^link: ", link.mirror, 0)


class Declarations(unittest.TestCase):
    """The Python declarations against the export list of the source tree."""

    def test_every_export_is_declared_at_its_ordinal(self):
        listed = []
        with open(os.path.join(SOURCE_ROOT, "exports", "olmix.def")) as definition:
            for line in definition:
                match = re.match(r"\s+(\S+)\s+@(\d+)", line)
                if match:
                    listed.append((match.group(1), int(match.group(2))))
        declared = [(raw.export_name(name), ordinal) for name, ordinal, _ in raw.EXPORTS]
        if sys.platform != "win32":
            listed = [(re.sub(r"^_(.*)@\d+$", r"\1", name), ordinal) for name, ordinal in listed]
        self.assertEqual(declared, listed)
        for name, _, argtypes in raw.EXPORTS:
            function = raw.functions[name]
            self.assertIs(function.restype, ctypes.c_uint16, name)
            self.assertEqual(function.argtypes[0], ctypes.c_uint32, name)
            self.assertEqual(len(function.argtypes), len(argtypes), name)


if __name__ == "__main__":
    unittest.main()
