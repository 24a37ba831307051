#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads a controller's status: its name, the OP positions, the spindle and
the current block. The address is the first argument: "sim" (the default,
a simulated controller in this process) or "tcp:HOST:PORT".

    python3 read_status.py
    python3 read_status.py tcp:127.0.0.1:47800
"""

import sys

import olmix


def main(address: str) -> int:
    try:
        with olmix.Link(address) as controller:
            name = controller.cn_name()
            positions = controller.position_op(0)
            spindle = controller.spindle(0)
            block = controller.current_block(0)
    except olmix.OlmixError as error:
        print("%s: %s" % (address, error), file=sys.stderr)
        return 1
    print("Controller      %s" % name)
    print("Positions (OP)")
    for axis in positions:
        if axis.tag != "\0":
            print("  %s %12d %12d" % (axis.tag, axis.value1, axis.value2))
    print("Spindle         " + "  ".join("%s %d" % (record.tag, record.value) for record in spindle))
    if block is not None:
        print("Current block   %s" % block.text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "sim"))
