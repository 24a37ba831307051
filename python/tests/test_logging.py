# SPDX-License-Identifier: MIT
"""The link library's log lines routed to Python's logging, and back to stderr."""

from __future__ import annotations

import logging
from typing import Any

import pytest

import olmix
from olmix import raw


def test_link_log_goes_to_logging_and_back_to_stderr(caplog: Any, capfd: Any) -> None:
    if not raw.has("OlmixLinkSetLogHandler"):
        with pytest.raises(NotImplementedError):
            olmix.log_to_logging()
        return
    logger = logging.getLogger("olmix.test")
    caplog.set_level(logging.DEBUG, logger="olmix.test")
    olmix.log_to_logging(logger, logging.INFO)
    olmix.set_trace(True)
    try:
        with olmix.Link("sim") as link:
            assert link.mirror(0) == 0x02
        routed = [record for record in caplog.records if record.name == "olmix.test"]
        assert any("sends frame" in record.getMessage() for record in routed)
        assert any("receives frame" in record.getMessage() for record in routed)
        assert all(record.levelno == logging.INFO and not record.getMessage().endswith("\n") for record in routed)
        assert "sends frame" not in capfd.readouterr().err, "routed lines do not reach stderr too"

        olmix.log_to_stderr()
        caplog.clear()
        with olmix.Link("sim") as link:
            link.mirror(0)
        assert not [record for record in caplog.records if record.name == "olmix.test"]
        assert "sends frame" in capfd.readouterr().err
    finally:
        olmix.set_trace(False)
        olmix.log_to_stderr()
