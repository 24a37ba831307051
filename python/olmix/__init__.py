# SPDX-License-Identifier: MIT
"""olmix from Python: read from and write to a CNC controller through libolmix.

    import olmix
    with olmix.Link("sim") as link:          # or "tcp:127.0.0.1:47800"
        print(link.spindle(0))
        link.write_e(0, 1, 2, 1234)
        print(link.read_e(0, [(1, 2, 1)]))   # [1234]

Every method runs one operation and raises OlmixError when its status word
is not 0. olmix.raw holds the exports themselves, with the status word as
it is. The libraries are looked for in OLMIX_LIBRARY_DIR, then where the
installation put them, then beside the package, then on the loader's path.
"""

from . import raw
from .controller import (MODE_RECEIVE_ONLY, MODE_SEND_ONLY, MODE_SEND_RECEIVE, Controller, CurrentBlockRecord,
                         CurrentLineRecord, DuplAxesRecord, FunctionGEntry, FunctionMEntry, Link, ObjectRef,
                         OlmixError, ProgramLoopEntry, ProgramTreeEntry, TaggedTriple, TaggedValue, limit_status,
                         set_timeout, set_trace, status_name)

__all__ = [
    "raw", "Controller", "Link", "OlmixError", "status_name", "limit_status", "set_timeout", "set_trace",
    "MODE_SEND_RECEIVE", "MODE_SEND_ONLY", "MODE_RECEIVE_ONLY",
    "ObjectRef", "TaggedValue", "TaggedTriple", "CurrentLineRecord", "ProgramLoopEntry", "ProgramTreeEntry",
    "FunctionGEntry", "FunctionMEntry", "CurrentBlockRecord", "DuplAxesRecord",
]
