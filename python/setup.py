# SPDX-License-Identifier: MIT
"""The version, the wheel's libraries and its platform, which
pyproject.toml cannot state.

scripts/build-wheels.sh stages the package with the libraries of one
platform in olmix/native.libs/ (a folder that no importer takes for a
module: its name holds a dot) and the project's one version,
`project(olmix VERSION x.y.z)` of the root CMakeLists.txt, in
olmix/_version.py. The wheel is tagged for the libraries' platform:
py3-none-linux_x86_64, py3-none-win32 or py3-none-win_amd64. A build
without libraries is refused at once, before anything is written.
"""

import glob
import os
import re
import struct
import sys
import sysconfig
from typing import Any, Dict, List, Tuple

from setuptools import Distribution, setup

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel to build here: setuptools asks for the wheel package itself
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "olmix")
NATIVE = "native.libs"
VERSION_FILE = "_version.py"


def project_version() -> str:
    with open(os.path.join(PACKAGE, VERSION_FILE), encoding="utf-8") as file:
        match = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.M)
    if not match:
        raise RuntimeError("no __version__ in olmix/%s" % VERSION_FILE)
    return match.group(1)


def bundled() -> List[str]:
    native = os.path.join(PACKAGE, NATIVE)
    return sorted(glob.glob(os.path.join(native, "*.so")) + glob.glob(os.path.join(native, "*.dll")))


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


def wheel_platform() -> str:
    libraries = bundled()
    if not libraries:
        sys.exit("olmix: no libolmix or link library in python/olmix/%s: a wheel of olmix carries them, "
                 "and scripts/build-wheels.sh (from the repository's root) builds it with them" % NATIVE)
    platforms = {dll_platform(path) if path.endswith(".dll") else
                 sysconfig.get_platform().replace("-", "_").replace(".", "_") for path in libraries}
    if len(platforms) != 1:
        raise RuntimeError("libraries of several platforms in olmix/%s: %s"
                           % (NATIVE, ", ".join(sorted(platforms))))
    return platforms.pop()


PLATFORM = wheel_platform()
VERSION = project_version()


class PlatformDistribution(Distribution):
    """A distribution with libraries is a platform one: its files go to the
    platform's library directory, at the wheel's root."""

    def has_ext_modules(self) -> bool:
        return True


COMMANDS: Dict[str, Any] = {}
if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):  # type: ignore[misc, valid-type]
        """Tags a wheel that carries libraries for their platform; the
        binding itself is pure Python (ctypes), so any Python 3 serves."""

        def get_tag(self) -> Tuple[str, str, str]:
            return "py3", "none", PLATFORM

    COMMANDS["bdist_wheel"] = PlatformWheel


setup(version=VERSION, distclass=PlatformDistribution, cmdclass=COMMANDS,
      package_data={"olmix": ["py.typed", "olmix.def", NATIVE + "/*"]})
