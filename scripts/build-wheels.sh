#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Python wheels of olmix, offline: pip with setuptools and wheel
# from Debian, no build isolation, nothing fetched. Each wheel carries the
# libraries of one platform inside the package:
#   olmix-VERSION-py3-none-linux_x86_64.whl  libolmix.so, libolmixlink.so (build/)
#   olmix-VERSION-py3-none-win32.whl         olmix.dll, olmixlink.dll (build-win32, preset windows-x86)
#   olmix-VERSION-py3-none-win_amd64.whl     olmix.dll, olmixlink.dll (build-win64, preset windows-x64)
# The Windows wheels are built when the MinGW-w64 cross compilers are there
# (under CI=true they must be).
# Usage: bash scripts/build-wheels.sh [OUTPUT_DIR]    (default: dist/python)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-$root/dist/python}")
python=${OLMIX_PYTHON:-/usr/bin/python3}
jobs=${OLMIX_JOBS:-$(nproc 2>/dev/null || echo 2)}

fail() {
  echo "build-wheels: $*" >&2
  exit 1
}

# Debian's packages for the build, installed when missing.
bash scripts/apt-install.sh python3-pip python3-setuptools python3-wheel

work=$(mktemp -d /tmp/olmix-wheels.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
version=$(sed -n 's/^project(olmix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project(olmix VERSION x.y.z) in CMakeLists.txt"

# Copies the package sources and the given libraries into a fresh tree and
# builds its wheel into $out.
wheel() {
  local name=$1
  shift
  local stage=$work/$name
  mkdir -p "$stage"
  cp python/pyproject.toml python/setup.py python/README.md "$stage/"
  cp -r python/olmix "$stage/olmix"
  cp libolmix/exports/olmix.def "$stage/olmix/"
  rm -rf "$stage/olmix/__pycache__" "$stage/olmix/_location.py" "$stage/olmix/native.libs"
  printf '# Written by scripts/build-wheels.sh from the project'"'"'s version.\n__version__ = "%s"\n' \
    "$version" > "$stage/olmix/_version.py"
  cp LICENSE "$stage/"
  # The libraries in a folder that no importer takes for a module (setup.py).
  mkdir "$stage/olmix/native.libs"
  local library
  for library in "$@"; do
    [ -f "$library" ] || fail "missing: $library"
    cp -L "$library" "$stage/olmix/native.libs/"
  done
  (cd "$stage" && "$python" -m pip wheel --no-build-isolation --no-deps --no-index --no-cache-dir \
     --disable-pip-version-check -q -w "$out" .) || fail "the $name wheel did not build"
}

echo "-- Linux wheel (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs" --target olmix olmixlink > /dev/null
# The files themselves under the names that the package loads.
cp -L build/libolmix.so "$work/libolmix.so"
cp -L build/olmixlink/libolmixlink.so "$work/libolmixlink.so"
wheel linux "$work/libolmix.so" "$work/libolmixlink.so"

if command -v i686-w64-mingw32-g++-posix > /dev/null && command -v x86_64-w64-mingw32-g++-posix > /dev/null; then
  for preset in windows-x86 windows-x64; do
    case $preset in
      windows-x86) dir=build-win32 ;;
      windows-x64) dir=build-win64 ;;
    esac
    echo "-- Windows wheel, preset $preset ($dir/)"
    cmake --preset "$preset" > /dev/null
    cmake --build --preset "$preset" -j"$jobs" --target olmix olmixlink > /dev/null
    link_dll=$(sed -n 's/^OLMIX_LINK_DLL:STRING=//p' "$dir/CMakeCache.txt")
    wheel "$preset" "$dir/olmix.dll" "$dir/olmixlink/$link_dll"
  done
elif [ "${CI:-}" = true ]; then
  fail "CI: the MinGW-w64 cross compilers are missing, the Windows wheels cannot be built"
else
  echo "-- no MinGW-w64 cross compilers: Windows wheels left out"
fi
ls -1 "$out"/olmix-"$version"-*.whl
