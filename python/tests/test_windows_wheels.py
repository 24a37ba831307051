# SPDX-License-Identifier: MIT
"""The Windows wheels: each carries olmix.dll and the link DLL of its
MinGW build, for its machine, with the export and import tables that the
DLL stage checks (tests/windows/check_dll.cmake against libolmix/exports/olmix.def),
and the same Python files as the Linux wheel."""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import zipfile
from typing import Any

import pytest

from conftest import EXPORT_LIST, SOURCE_ROOT, wheel

WINDOWS = [  # wheel platform, PE machine, build directory, objdump of the cross tools
    ("win32", 0x014C, "build-win32", "i686-w64-mingw32-objdump"),
    ("win_amd64", 0x8664, "build-win64", "x86_64-w64-mingw32-objdump"),
]


def pe_machine(data: bytes) -> int:
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    assert data[pe:pe + 4] == b"PE\0\0"
    return int(struct.unpack_from("<H", data, pe + 4)[0])


def check_dll(objdump: str, dll: str, definition: str, link_dll: str = "") -> None:
    command = ["cmake", "-DDLL=" + dll, "-DDEF=" + definition, "-DOBJDUMP=" + objdump]
    if link_dll:
        command.append("-DLINK_DLL=" + link_dll)
    command += ["-P", os.path.join(SOURCE_ROOT, "tests", "windows", "check_dll.cmake")]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("platform, machine, build, objdump", WINDOWS)
def test_windows_wheel_carries_the_checked_dlls(platform: str, machine: int, build: str, objdump: str,
                                                tmp_path: Any) -> None:
    path = wheel(platform)
    if path is None or shutil.which(objdump) is None:
        if os.environ.get("CI") == "true":
            pytest.fail("CI: no %s wheel or no %s" % (platform, objdump))
        pytest.skip("no %s wheel or no %s (no MinGW-w64 here)" % (platform, objdump))
    cache = os.path.join(SOURCE_ROOT, build, "CMakeCache.txt")
    with open(cache, encoding="utf-8") as file:
        link_dll = next(line.split("=", 1)[1].strip() for line in file if line.startswith("OLMIX_LINK_DLL:"))
    with zipfile.ZipFile(path) as archive:
        names = set(archive.namelist())
        assert {"olmix/native.libs/olmix.dll", "olmix/native.libs/" + link_dll, "olmix/py.typed"} <= names
        assert not [name for name in names if name.endswith(".so")]
        linux = wheel("linux_x86_64")
        assert linux is not None
        with zipfile.ZipFile(linux) as other:
            python_files = {name for name in other.namelist() if name.endswith(".py")}
            assert python_files == {name for name in names if name.endswith(".py")}
            for name in python_files:
                assert archive.read(name) == other.read(name), name
        assert "Tag: py3-none-%s" % platform in archive.read(
            next(name for name in names if name.endswith(".dist-info/WHEEL"))).decode()
        archive.extractall(tmp_path)
    native = tmp_path / "olmix" / "native.libs"
    for dll in ("olmix.dll", link_dll):
        assert pe_machine((native / dll).read_bytes()) == machine, dll
    check_dll(objdump, str(native / "olmix.dll"), EXPORT_LIST, link_dll)
    check_dll(objdump, str(native / link_dll),
              os.path.join(SOURCE_ROOT, build, "olmixlink", "olmixlink.exports.def"))
