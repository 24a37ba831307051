#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a program of the Windows build under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
# PREFIX is the build's own Wine prefix. Before the first program runs in
# it, the prefix is made and every process that making it started has
# ended; without a PROGRAM, only that is done. Wine's own messages are
# silenced unless WINEDEBUG says otherwise; its optional .NET and HTML
# engines are not installed.
set -e
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if ! command -v wine >/dev/null 2>&1; then
  echo "wine-run.sh: wine is not installed (apt-get install wine wine32 wine64)" >&2
  exit 127
fi
# Wine's loaders, without a preloader on Debian, place fixed pages of
# their own (the shared user data) in an address space that the kernel has
# laid out at random, and now and then find the place taken ("failed to map
# the shared user data: c0000018"; a program that never starts). Wine and
# all it starts run with the layout fixed (setarch -R, inherited by every
# process that Wine starts).
norandom=""
if setarch -R true 2>/dev/null; then
  norandom="setarch -R"
fi
# The mark is written only once wineboot and all it started are done, so
# a prefix left half made (an interrupted run) is made again.
ready="$prefix/.olmix-prefix-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$prefix"
  # Parallel tests share one prefix: the first makes it, the others wait.
  # A prefix whose making failed is not marked: the next run makes it again.
  flock "$prefix/.init.lock" sh -c '
    [ -f "$1" ] && exit 0
    $3 wineboot --init
    status=$?
    wineserver --wait
    if [ $status -ne 0 ] || [ ! -f "$2/drive_c/windows/system32/kernel32.dll" ]; then
      echo "wine-run.sh: making the Wine prefix $2 failed (wineboot: $status)" >&2
      exit 1
    fi
    touch "$1"' sh "$ready" "$prefix" "$norandom" >&2
fi
[ $# -eq 0 ] && exit 0
# A 64-bit program goes straight to Wine's 64-bit loader: `wine` is the
# 32-bit one on Debian, and its hand-over of a 64-bit program to the other
# loader now and then fails (ShellExecuteEx failed: Internal error).
loader=wine
if [ -f "$1" ]; then
  pe=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
  machine=$(od -An -t x2 -j $((pe + 4)) -N 2 "$1" | tr -d ' ')
  if [ "$machine" = 8664 ]; then
    for wine64 in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
      if [ -x "$wine64" ]; then
        loader=$wine64
        break
      fi
    done
  fi
fi
exec $norandom "$loader" "$@"
