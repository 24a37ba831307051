# SPDX-License-Identifier: MIT
"""olmix from Python: read from and write to a CNC controller through libolmix.

    import olmix
    with olmix.Link("sim") as controller:       # or "tcp:127.0.0.1:47800"
        print(controller.cn_name())             # 'OLMIXSIM'
        print(controller.spindle(0))            # [TaggedValue(tag='S', value=12000), ...]
        controller.write_e(0, 1, 2, 1234)
        print(controller.read_e(0, [(1, 2, 1)]))  # [1234]

Every method runs one operation and raises an OlmixError of its kind when
the status word is not 0. Each controller has a session of its own, so
controllers may be used from as many threads as the host likes. olmix.raw
holds the exports themselves, with the status word as it is.
"""

from __future__ import annotations

from . import _loader, raw
from .controller import (MODE_RECEIVE_ONLY, MODE_SEND_ONLY, MODE_SEND_RECEIVE, Controller, Entry, Mode, Text,
                         limit_status)
from .errors import (BadTimeoutError, ConnectFailedError, ConnectionLostError, ControllerError, LimitError,
                     LinkError, LinkTimeoutError, OlmixError, TlsError, status_name)
from .link import Link, log_to_logging, log_to_stderr, set_timeout, set_trace
from .records import (CurrentBlockRecord, CurrentLineRecord, DuplAxesRecord, FunctionGEntry, FunctionMEntry,
                      ObjectRef, ProgramLoopEntry, ProgramTreeEntry, TaggedTriple, TaggedValue)

# Written by the build or the installation; in a source tree the version
# that the library reports.
__version__: str = _loader.written("_version", "__version__") or raw.version() or "0+unknown"

__all__ = [
    "__version__", "raw", "Controller", "Link", "Mode", "Entry", "Text",
    "MODE_SEND_RECEIVE", "MODE_SEND_ONLY", "MODE_RECEIVE_ONLY",
    "OlmixError", "LimitError", "LinkError", "LinkTimeoutError", "ConnectionLostError", "ConnectFailedError",
    "BadTimeoutError", "TlsError", "ControllerError", "status_name", "limit_status",
    "set_timeout", "set_trace", "log_to_logging", "log_to_stderr",
    "ObjectRef", "TaggedValue", "TaggedTriple", "CurrentLineRecord", "ProgramLoopEntry", "ProgramTreeEntry",
    "FunctionGEntry", "FunctionMEntry", "CurrentBlockRecord", "DuplAxesRecord",
]
