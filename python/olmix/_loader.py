# SPDX-License-Identifier: MIT
"""Finds and loads libolmixlink and libolmix.

Where the libraries are looked for, first match wins:
1. the directories that the environment variable OLMIX_LIBRARY_DIR names,
   separated by os.pathsep (only there, when it is set): for a host that
   brings its own link library or its own build;
2. the directory that an installed package was told at install time
   (_location.py, beside this file, written by `cmake --install`);
3. native.libs/ in this package, where a wheel carries the libraries (a
   name with a dot, so that no importer takes the folder for a module);
4. the system's loader search path.

The link library is loaded first and, on POSIX, with its symbols global:
libolmix leaves LinkSend and LinkReceive undefined for the link library that
the host loads beside it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import importlib
import os
import sys
from typing import Any, Dict, List, Optional, Tuple

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_NATIVE_DIR = os.path.join(_PACKAGE_DIR, "native.libs")

_NAMES: Dict[str, Tuple[str, ...]]
if sys.platform == "win32":
    _NAMES = {"link": ("olmixlink.dll", "libolmixlink.dll"), "olmix": ("olmix.dll", "libolmix.dll")}
elif sys.platform == "darwin":
    _NAMES = {"link": ("libolmixlink.dylib",), "olmix": ("libolmix.dylib",)}
else:
    _NAMES = {"link": ("libolmixlink.so", "libolmixlink.so.*"), "olmix": ("libolmix.so", "libolmix.so.*")}

# Handles of os.add_dll_directory, kept so the directories stay searched.
_dll_directories: List[Any] = []


def written(module: str, name: str) -> Optional[str]:
    """`name` of this package's `module` that an installation or a build
    wrote (_location.py, _version.py), or None where none was written. Found
    by name, so that the package type-checks with and without the file."""
    try:
        found = importlib.import_module("." + module, __package__)
    except ModuleNotFoundError:
        return None
    return str(getattr(found, name))


def _search_dirs() -> Tuple[List[str], bool]:
    configured = os.environ.get("OLMIX_LIBRARY_DIR")
    if configured:
        return [d for d in configured.split(os.pathsep) if d], True
    dirs = []
    location = written("_location", "LIBRARY_DIR")
    if location is not None:
        dirs.append(os.path.normpath(os.path.join(_PACKAGE_DIR, location)))
    dirs.append(_NATIVE_DIR)
    return dirs, False


def _find_in(directory: str, kind: str) -> Optional[str]:
    for pattern in _NAMES[kind]:
        matches = sorted(glob.glob(os.path.join(glob.escape(directory), pattern)))
        if matches:
            return matches[0]
    return None


def _open(path: str, kind: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        # olmix.dll imports the link DLL: its directory must be searched.
        directory = os.path.dirname(path)
        if directory and hasattr(os, "add_dll_directory"):
            _dll_directories.append(os.add_dll_directory(directory))
        # 32-bit exports are stdcall; on 64-bit Windows WinDLL and CDLL agree.
        return ctypes.WinDLL(path)
    mode = ctypes.RTLD_GLOBAL if kind == "link" else ctypes.DEFAULT_MODE
    return ctypes.CDLL(path, mode=mode)


def _locate(kind: str) -> str:
    dirs, only = _search_dirs()
    for directory in dirs:
        path = _find_in(directory, kind)
        if path:
            return path
    if only:
        raise OSError("olmix: no %s in OLMIX_LIBRARY_DIR=%s"
                      % (" or ".join(_NAMES[kind]), os.pathsep.join(dirs)))
    # The system's loader path: the plain name, then what find_library knows.
    found = ctypes.util.find_library("olmixlink" if kind == "link" else "olmix")
    return found or _NAMES[kind][0]


def load() -> Tuple[ctypes.CDLL, ctypes.CDLL]:
    """Returns (link library, libolmix), loaded in that order."""
    link_path = _locate("link")
    olmix_path = _locate("olmix")
    try:
        link = _open(link_path, "link")
        olmix = _open(olmix_path, "olmix")
    except OSError as error:
        raise OSError("olmix: cannot load the libraries (%s, %s): %s; install a wheel that carries them, or "
                      "set OLMIX_LIBRARY_DIR to the directory that holds them"
                      % (link_path, olmix_path, error)) from error
    return link, olmix
