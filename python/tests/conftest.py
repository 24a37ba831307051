# SPDX-License-Identifier: MIT
"""The tests run against the wheel as a user installs it: at start, the
Linux wheel from OLMIX_WHEEL_DIR is installed into a fresh venv, and this
process imports olmix from that venv alone (never from the source tree).

Environment:
  OLMIX_WHEEL_DIR     the wheels of scripts/build-wheels.sh (required)
  OLMIX_SIM_PROGRAM   olmix-sim (default: build/olmix-sim/olmix-sim of the tree)
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import signal
import site
import subprocess
import sys
import tempfile
from typing import Any, Callable, Iterator, List, Optional

import pytest

SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The one list of libolmix's exports with their ordinals.
EXPORT_LIST = os.path.join(SOURCE_ROOT, "libolmix", "exports", "olmix.def")


def project_version() -> str:
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), encoding="utf-8") as file:
        match = re.search(r"^project\(olmix VERSION ([0-9.]+)", file.read(), re.M)
    assert match, "no project(olmix VERSION ...) in CMakeLists.txt"
    return match.group(1)


def wheel(platform: str) -> Optional[str]:
    """The wheel of `platform` (linux_x86_64, win32, win_amd64) in OLMIX_WHEEL_DIR."""
    found = glob.glob(os.path.join(os.environ["OLMIX_WHEEL_DIR"],
                                   "olmix-%s-py3-none-%s.whl" % (project_version(), platform)))
    return found[0] if found else None


class Venv:
    """A fresh venv with the Linux wheel installed by pip, offline."""

    def __init__(self) -> None:
        if not os.environ.get("OLMIX_WHEEL_DIR"):
            raise pytest.UsageError("OLMIX_WHEEL_DIR is not set: run scripts/build-wheels.sh and name its "
                                    "output directory (scripts/test-python.sh does both)")
        self.wheel = wheel("linux_x86_64")
        if self.wheel is None:
            raise pytest.UsageError("no Linux wheel of version %s in %s"
                                    % (project_version(), os.environ["OLMIX_WHEEL_DIR"]))
        self.root = tempfile.mkdtemp(prefix="olmix-venv.")
        self.python = os.path.join(self.root, "bin", "python")
        subprocess.run([sys.executable, "-m", "venv", self.root], check=True)
        subprocess.run([self.python, "-m", "pip", "install", "--no-index", "--no-cache-dir",
                        "--disable-pip-version-check", "-q", self.wheel], check=True)
        self.site_packages = subprocess.run(
            [self.python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
            check=True, capture_output=True, text=True).stdout.strip()

    def clean_env(self) -> dict[str, str]:
        """The environment of a user who set nothing for olmix."""
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("OLMIX_") and key not in ("PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONHOME")}
        return env

    def remove(self) -> None:
        shutil.rmtree(self.root, ignore_errors=True)


VENV: Optional[Venv] = None


def pytest_configure(config: pytest.Config) -> None:
    global VENV
    VENV = Venv()
    # This process imports the installed package: the venv's site-packages,
    # and nothing of the source tree's python/ directory.
    sys.path[:] = [entry for entry in sys.path
                   if os.path.realpath(entry or ".") != os.path.join(SOURCE_ROOT, "python")]
    site.addsitedir(VENV.site_packages)
    os.environ.pop("OLMIX_LIBRARY_DIR", None)


def pytest_unconfigure(config: pytest.Config) -> None:
    if VENV is not None:
        VENV.remove()


@pytest.fixture(scope="session")
def venv() -> Venv:
    assert VENV is not None
    return VENV


def sim_program() -> str:
    program = os.environ.get("OLMIX_SIM_PROGRAM") or os.path.join(SOURCE_ROOT, "build", "sim", "olmix-sim")
    if not os.access(program, os.X_OK):
        raise pytest.UsageError("olmix-sim not found at %s: set OLMIX_SIM_PROGRAM" % program)
    return program


class SimServer:
    """An olmix-sim process on free loopback ports, stopped by its pid. With
    --controllers N it serves N distinct controllers, one port each:
    `addresses` holds them in the order of their numbers."""

    def __init__(self, *options: str) -> None:
        self.output: Optional[str] = None
        count = int(options[options.index("--controllers") + 1]) if "--controllers" in options else 1
        self.process = subprocess.Popen([sim_program(), "--bind", "127.0.0.1", "--port", "0", *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert self.process.stdout is not None
        self.addresses: List[str] = []
        for _ in range(count):
            line = self.process.stdout.readline()
            match = re.match(r"listening on (127\.[0-9.]+):(\d+)$", line.strip())
            if not match:
                self.stop()
                raise RuntimeError("olmix-sim said %r" % line)
            self.addresses.append("tcp:%s:%s" % match.groups())
        self.address = self.addresses[0]

    def stop(self) -> str:
        """Ends the server; returns what it printed after its first line."""
        if self.output is None:
            if self.process.poll() is None:
                os.kill(self.process.pid, signal.SIGTERM)
            self.output, _ = self.process.communicate(timeout=10)
        return self.output


@pytest.fixture
def sim_server() -> Iterator[Callable[..., SimServer]]:
    """Starts olmix-sim servers with the given options; stops them after the test."""
    servers: List[SimServer] = []

    def start(*options: str) -> SimServer:
        server = SimServer(*options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(params=["sim", "tcp"])
def transport(request: Any, sim_server: Callable[..., SimServer]) -> Iterator[Any]:
    """(open, journal) for the simulated controller in this process and for
    one olmix-sim of its own over TCP: open() opens a Link to it, journal()
    closes it and gives the server's record lines (None in process)."""
    import olmix

    links: List[Any] = []
    server = sim_server() if request.param == "tcp" else None
    address = server.address if server is not None else "sim"

    def open_link() -> Any:
        link = olmix.Link(address)
        links.append(link)
        return link

    def journal() -> Optional[str]:
        for link in links:
            link.close()
        return server.stop() if server is not None else None

    yield open_link, journal
    for link in links:
        link.close()
