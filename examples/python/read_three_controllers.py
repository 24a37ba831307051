#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads three controllers from three threads, one controller per thread,
each several times: its name, spindle speed and E parameter 1/2. The
addresses are the arguments (default: the simulated controllers sim:0,
sim:1 and sim:2 in this process, three distinct machines).

    python3 read_three_controllers.py tcp:127.0.0.1:47800 tcp:127.0.0.1:47801 tcp:127.0.0.1:47802
"""

import sys
import threading
from typing import List

import olmix

READS = 3


def watch(address: str, lines: List[str]) -> None:
    try:
        # Each thread has a controller of its own: its calls never wait for
        # the other threads' and never see their replies.
        with olmix.Link(address) as controller:
            for _ in range(READS):
                spindle = controller.spindle(0)
                speed = next((record.value for record in spindle if record.tag == "S"), None)
                values = controller.read_e(0, [(1, 2, 1)])
                lines.append("%s  name %s  spindle S %s  E1/2 %s"
                             % (address, controller.cn_name(), speed, values[0]))
    except olmix.OlmixError as error:
        lines.append("%s  failed: %s" % (address, error))


def main(addresses: List[str]) -> int:
    results: List[List[str]] = [[] for _ in addresses]
    threads = [threading.Thread(target=watch, args=(address, lines)) for address, lines in zip(addresses, results)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for lines in results:
        for line in lines:
            print(line)
    return 0 if all("failed" not in line for lines in results for line in lines) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] if len(sys.argv) > 1 else ["sim:0", "sim:1", "sim:2"]))
