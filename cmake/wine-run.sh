#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a program of the Windows build under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
# PREFIX is the build's own Wine prefix, made on first use. Wine's own
# messages are silenced unless WINEDEBUG says otherwise; its optional .NET
# and HTML engines are not installed.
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
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  # Parallel tests share one prefix: the first makes it, the others wait.
  flock "$prefix/.init.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || { wineboot --init && wineserver --wait; }' >&2
fi
exec wine "$@"
