#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds olmix.dll, olmixlink.dll and olmix-sim.exe for 32-bit and 64-bit
# Windows with MinGW-w64 and runs their tests under Wine (presets windows-x86
# and windows-x64), then shows the 32-bit and 64-bit DLLs' export and import
# tables.
#
# Missing cross compilers, Wine or GoogleTest sources are installed when run
# as root on Debian; otherwise the script says what is missing and skips,
# except under CI=true, where a run that cannot test the DLLs fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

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

for preset in windows-x86 windows-x64; do
  case $preset in
    windows-x86) build=build-win32 objdump=i686-w64-mingw32-objdump ;;
    windows-x64) build=build-win64 objdump=x86_64-w64-mingw32-objdump ;;
  esac
  echo "== $preset: configure and build ($build)"
  # Also in a build directory from before olmixlink.dll was built for Windows.
  cmake --preset "$preset" -DOLMIX_BUILD_PROGRAMS=ON >/dev/null
  cmake --build --preset "$preset" -j"$jobs"

  # A fresh prefix takes Wine a while to make; make it before the tests so
  # none of them times out on it.
  export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "-- making the Wine prefix $WINEPREFIX (the first start of Wine takes a while)"
    cmake/wine-run.sh "$WINEPREFIX" cmd /c exit 0
  fi

  echo "== $preset: tests under Wine"
  ctest --preset "$preset" -j"$jobs"

  echo "== $preset: tables of olmix.dll (objdump -p)"
  cmake -DDLL="$build/olmix.dll" -DDEF=exports/olmix.def -DOBJDUMP="$objdump" \
        -DLINK_DLL="$(sed -n 's/^OLMIX_LINK_DLL:STRING=//p' "$build/CMakeCache.txt")" \
        -P tests/windows/check_dll.cmake
  echo "== $preset: tables of the link DLL (objdump -p)"
  cmake -DDLL="$build/link/$(sed -n 's/^OLMIX_LINK_DLL:STRING=//p' "$build/CMakeCache.txt")" \
        -DDEF="$build/link/olmixlink.exports.def" -DOBJDUMP="$objdump" -P tests/windows/check_dll.cmake
  unset WINEPREFIX
done
echo "== Windows DLLs: all tests passed"
