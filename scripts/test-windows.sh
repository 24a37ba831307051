#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds olmix.dll, olmixlink.dll and olmix-sim.exe for 32-bit and 64-bit
# Windows with MinGW-w64 and runs their tests under Wine (presets windows-x86
# and windows-x64), then shows the 32-bit and 64-bit DLLs' export and import
# tables. Each architecture has its build directory and Wine prefix.
#
# Missing cross compilers, Wine or GoogleTest sources are installed when run
# as root on Debian; otherwise the script says what is missing and skips,
# except under CI=true, where a run that cannot test the DLLs fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${OLMIX_JOBS:-$(nproc 2>/dev/null || echo 2)}

packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32 wine64 googletest)

missing_tools() {
  local missing=()
  command -v cmake >/dev/null || missing+=("cmake")
  command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=("i686-w64-mingw32-g++-posix (g++-mingw-w64-i686)")
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=("x86_64-w64-mingw32-g++-posix (g++-mingw-w64-x86-64)")
  command -v wine >/dev/null || missing+=("wine (wine)")
  [ -x /usr/lib/wine/wine ] || command -v wine32 >/dev/null || missing+=("the 32-bit Wine loader (wine32:i386)")
  [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || missing+=("the 64-bit Wine loader (wine64)")
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("GoogleTest sources in /usr/src/googletest (googletest)")
  command -v flock >/dev/null || missing+=("flock (util-linux)")
  printf '%s\n' "${missing[@]+"${missing[@]}"}"
}

missing=$(missing_tools)
if [ -n "$missing" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "-- installing the cross compilers, Wine and GoogleTest sources"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${packages[@]}"
  missing=$(missing_tools)
fi
if [ -n "$missing" ]; then
  echo "The Windows DLLs cannot be built and tested here. Missing:"
  while read -r tool; do echo "  $tool"; done <<<"$missing"
  echo "On Debian, as root:"
  echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y ${packages[*]}"
  if [ "${CI:-}" = true ]; then
    echo "CI: the Windows tests must run; failing." >&2
    exit 1
  fi
  echo "Windows tests skipped."
  exit 0
fi

windows_stage() {
  local preset=$1 build objdump link_dll
  case $preset in
    windows-x86) build=build-win32 objdump=i686-w64-mingw32-objdump ;;
    windows-x64) build=build-win64 objdump=x86_64-w64-mingw32-objdump ;;
  esac
  echo "== $preset: configure and build ($build)"
  # Also in a build directory from before olmixlink.dll was built for Windows.
  cmake --preset "$preset" -DOLMIX_BUILD_PROGRAMS=ON >/dev/null
  cmake --build --preset "$preset" -j"$jobs"

  # A program started while Wine is still making a fresh prefix can fail
  # (ShellExecuteEx failed). The prefix is made, and wineboot and every
  # process it started have ended, before any test.
  local prefix="$PWD/$build/wineprefix"
  if [ ! -f "$prefix/.olmix-prefix-ready" ]; then
    echo "-- $preset: making the Wine prefix $prefix"
    local start=$SECONDS
    cmake/wine-run.sh "$prefix"
    echo "-- $preset: Wine prefix made in $((SECONDS - start)) s"
  fi
  # Then one Wine server and one set of Wine's own service processes for
  # all the tests, started here and kept until they are done. The first
  # program of a server starts those processes, and they keep its stderr
  # open as long as they run: were that a test's, ctest would count the
  # test running until the last test ended (a time-out on a slow machine).
  # And a server that ends when idle can meet a program just starting.
  # The build's own olmix.exe is that first program.
  WINEPREFIX="$prefix" wineserver --persistent < /dev/null > "$build/wineserver.log" 2>&1
  server_prefix=$prefix
  if ! cmake/wine-run.sh "$prefix" "$build/olmix-cli/olmix.exe" --help < /dev/null > /dev/null 2>> "$build/wineserver.log"; then
    cat "$build/wineserver.log" >&2
    echo "== $preset: olmix.exe does not run under Wine" >&2
    exit 1
  fi

  echo "== $preset: tests under Wine"
  ctest --preset "$preset" -j"$jobs"

  link_dll=$(sed -n 's/^OLMIX_LINK_DLL:STRING=//p' "$build/CMakeCache.txt")
  bridge_chain "$preset" "$build" "$prefix" "$link_dll"
  echo "== $preset: tables of olmix.dll (objdump -p)"
  cmake -DDLL="$build/olmix.dll" -DDEF=libolmix/exports/olmix.def -DOBJDUMP="$objdump" -DLINK_DLL="$link_dll" \
        -P tests/windows/check_dll.cmake
  echo "== $preset: tables of the link DLL (objdump -p)"
  cmake -DDLL="$build/olmixlink/$link_dll" -DDEF="$build/olmixlink/olmixlink.exports.def" -DOBJDUMP="$objdump" \
        -P tests/windows/check_dll.cmake
  stop_server
  echo "== $preset: passed"
}

# olmix-bridge.exe under Wine, loading the link DLL by its ordinals, serves
# the Linux olmix command over loopback: `olmix status` through it shows what
# the same controller shows in process. Needs the Linux build (build/); its
# Wine process ends with the Wine server, after the stage.
bridge_chain() {
  local preset=$1 build=$2 prefix=$3 link_dll=$4
  if [ ! -x build/olmix-cli/olmix ]; then
    echo "-- $preset: no Linux build/olmix-cli/olmix: the bridge chain under Wine is left out"
    return
  fi
  echo "== $preset: olmix-bridge.exe under Wine serving the Linux olmix command"
  local out="$build/bridge-chain.out" port="" k
  : > "$out"
  cmake/wine-run.sh "$prefix" "$build/olmix-bridge/olmix-bridge.exe" --library "$build/olmixlink/$link_dll" \
    --open sim:3 --port 0 < /dev/null > "$out" 2>> "$build/wineserver.log" &
  for k in $(seq 1 300); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "== $preset: olmix-bridge.exe did not say where it listens" >&2
    exit 1
  fi
  build/olmix-cli/olmix --link "tcp:127.0.0.1:$port" status > "$build/bridge-chain.status"
  build/olmix-cli/olmix --link sim:3 status > "$build/bridge-chain.direct"
  if ! cmp -s "$build/bridge-chain.status" "$build/bridge-chain.direct"; then
    diff "$build/bridge-chain.status" "$build/bridge-chain.direct" >&2
    echo "== $preset: olmix status through olmix-bridge.exe differs from the same controller in process" >&2
    exit 1
  fi
}

# Ends the Wine server of the tests, also when the script stops early.
server_prefix=""
stop_server() {
  if [ -n "$server_prefix" ]; then
    WINEPREFIX="$server_prefix" wineserver --kill || true
    WINEPREFIX="$server_prefix" wineserver --wait || true
    server_prefix=""
  fi
}
trap stop_server EXIT

for preset in windows-x86 windows-x64; do
  windows_stage "$preset"
done
echo "== Windows DLLs: all tests passed"
