# SPDX-License-Identifier: MIT
"""The version and the wheel's platform, which pyproject.toml cannot state.

The version is the project's one version, `project(olmix VERSION x.y.z)` in
the root CMakeLists.txt (or olmix/_version.py where scripts/build-wheels.sh
wrote it from there). A wheel that carries libraries is tagged for the
platform that they were built for: py3-none-linux_x86_64, py3-none-win32,
py3-none-win_amd64; without libraries it is pure.
"""

import glob
import os
import re
import struct
import sysconfig
from typing import List, Optional, Tuple

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel to build here: setuptools asks for the wheel package itself
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "olmix")
VERSION_FILE = "_version.py"


def project_version() -> str:
    written = os.path.join(PACKAGE, VERSION_FILE)
    if os.path.exists(written):
        with open(written, encoding="utf-8") as file:
            match = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.M)
        if match:
            return match.group(1)
    with open(os.path.join(HERE, "..", "CMakeLists.txt"), encoding="utf-8") as file:
        match = re.search(r"^project\(olmix VERSION ([0-9]+\.[0-9]+\.[0-9]+)", file.read(), re.M)
    if not match:
        raise RuntimeError("no project(olmix VERSION x.y.z) in the root CMakeLists.txt")
    return match.group(1)


def bundled() -> List[str]:
    return sorted(glob.glob(os.path.join(PACKAGE, "*.so")) + glob.glob(os.path.join(PACKAGE, "*.dll")))


def dll_platform(path: str) -> str:
    """win32 or win_amd64, from the machine field of a DLL's PE header."""
    with open(path, "rb") as file:
        head = file.read(4096)
    (pe,) = struct.unpack_from("<I", head, 0x3C)
    if head[pe:pe + 4] != b"PE\0\0":
        raise RuntimeError("%s is no PE file" % path)
    (machine,) = struct.unpack_from("<H", head, pe + 4)
    platforms = {0x014C: "win32", 0x8664: "win_amd64"}
    if machine not in platforms:
        raise RuntimeError("%s: PE machine 0x%04X" % (path, machine))
    return platforms[machine]


def wheel_platform() -> Optional[str]:
    libraries = bundled()
    if not libraries:
        return None
    platforms = {dll_platform(path) if path.endswith(".dll") else
                 sysconfig.get_platform().replace("-", "_").replace(".", "_") for path in libraries}
    if len(platforms) != 1:
        raise RuntimeError("libraries of several platforms in olmix/: %s" % ", ".join(sorted(platforms)))
    return platforms.pop()


VERSION = project_version()


class BuildPy(build_py):
    """Writes olmix/_version.py into the build when the source has none."""

    def run(self) -> None:
        super().run()
        target = os.path.join(self.build_lib, "olmix", VERSION_FILE)
        if not os.path.exists(os.path.join(PACKAGE, VERSION_FILE)):
            with open(target, "w", encoding="utf-8") as file:
                file.write("# Written by the build from the project's version.\n__version__ = \"%s\"\n" % VERSION)


class PlatformDistribution(Distribution):
    """A distribution with libraries is a platform one: its files go to the
    platform's library directory, at the wheel's root."""

    def has_ext_modules(self) -> bool:
        return wheel_platform() is not None


COMMANDS = {"build_py": BuildPy}
if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):  # type: ignore[misc, valid-type]
        """Tags a wheel that carries libraries for their platform; the
        binding itself is pure Python (ctypes), so any Python 3 serves."""

        def get_tag(self) -> Tuple[str, str, str]:
            platform = wheel_platform()
            if platform is None:
                return tuple(super().get_tag())  # type: ignore[return-value]
            return "py3", "none", platform

    COMMANDS["bdist_wheel"] = PlatformWheel


setup(version=VERSION, distclass=PlatformDistribution, cmdclass=COMMANDS)
