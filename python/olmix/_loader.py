# SPDX-License-Identifier: MIT
"""Finds and loads libolmixlink and libolmix.

Where the libraries are looked for, first match wins:
1. the directories that the environment variable OLMIX_LIBRARY_DIR names,
   separated by os.pathsep (only there, when it is set);
2. the directory that an installed package was told at install time
   (_location.py, beside this file);
3. this package's own directory, for libraries copied beside it;
4. the system's loader search path.

The link library is loaded first and, on POSIX, with its symbols global:
libolmix leaves LinkSend and LinkReceive undefined for the link library that
the host loads beside it.
"""

import ctypes
import ctypes.util
import glob
import os
import sys

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

if sys.platform == "win32":
    _NAMES = {"link": ("olmixlink.dll", "libolmixlink.dll"), "olmix": ("olmix.dll", "libolmix.dll")}
elif sys.platform == "darwin":
    _NAMES = {"link": ("libolmixlink.dylib",), "olmix": ("libolmix.dylib",)}
else:
    _NAMES = {"link": ("libolmixlink.so", "libolmixlink.so.*"), "olmix": ("libolmix.so", "libolmix.so.*")}


def _search_dirs():
    configured = os.environ.get("OLMIX_LIBRARY_DIR")
    if configured:
        return [d for d in configured.split(os.pathsep) if d], True
    dirs = []
    try:
        from ._location import LIBRARY_DIR
    except ImportError:
        pass
    else:
        dirs.append(os.path.normpath(os.path.join(_PACKAGE_DIR, LIBRARY_DIR)))
    dirs.append(_PACKAGE_DIR)
    return dirs, False


def _find_in(directory, kind):
    for pattern in _NAMES[kind]:
        matches = sorted(glob.glob(os.path.join(glob.escape(directory), pattern)))
        if matches:
            return matches[0]
    return None


def _open(path, kind):
    if sys.platform == "win32":
        # 32-bit exports are stdcall; on 64-bit Windows WinDLL and CDLL agree.
        directory = os.path.dirname(path)
        if directory and hasattr(os, "add_dll_directory"):
            _open.dll_directories.append(os.add_dll_directory(directory))
        return ctypes.WinDLL(path)
    mode = ctypes.RTLD_GLOBAL if kind == "link" else ctypes.DEFAULT_MODE
    return ctypes.CDLL(path, mode=mode)


_open.dll_directories = []


def _locate(kind):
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


def load():
    """Returns (link library, libolmix), loaded in that order."""
    link_path = _locate("link")
    olmix_path = _locate("olmix")
    try:
        link = _open(link_path, "link")
        olmix = _open(olmix_path, "olmix")
    except OSError as error:
        raise OSError("olmix: cannot load the libraries (%s, %s): %s; set OLMIX_LIBRARY_DIR to the "
                      "directory that holds them" % (link_path, olmix_path, error)) from error
    return link, olmix
