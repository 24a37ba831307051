#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs olmix into a temporary prefix, as a host developer would, then
# uses only what was installed: builds the C and C++ examples with
# find_package(olmix) and runs them, builds the C example once more with the
# flags of pkg-config, and runs the Python example with the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${OLMIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=$root/build-install

work=$(mktemp -d /tmp/olmix-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "test-install: $*" >&2
  exit 1
}
# Runs a step quietly; shows its output when it fails.
quiet() {
  "$@" > "$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "failed: $*"; }
}

echo "-- build and install into $prefix"
quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLMIX_BUILD_TESTS=OFF -DOLMIX_WARNINGS_AS_ERRORS=ON -DOLMIX_MANPAGES=ON
quiet cmake --build "$build" -j"$jobs"
quiet cmake --install "$build" --prefix "$prefix"

for file in include/olmix/olmix.h include/olmix/olmixlink.h lib/libolmix.so lib/libolmixlink.so \
            bin/olmix bin/olmix-sim lib/cmake/olmix/olmixConfig.cmake lib/cmake/olmix/olmixConfigVersion.cmake \
            lib/pkgconfig/olmix.pc lib/pkgconfig/olmixlink.pc share/olmix/python/olmix/raw.py \
            share/bash-completion/completions/olmix; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
cmp -s LICENSE "$prefix/share/doc/olmix/LICENSE" || fail "share/doc/olmix/LICENSE is not the project's LICENSE"
# The project's warning flags stay in its own build: neither the CMake
# package nor the pkg-config files hand them to a host.
if grep -E -e '-W(all|extra|error)' "$prefix"/lib/cmake/olmix/*.cmake "$prefix"/lib/pkgconfig/*.pc; then
  fail "the installed package passes warning flags on to its users"
fi
# The reference pages: every name leads to its page, and man finds them.
for page in man1/olmix.1 man1/olmix-sim.1 man3/OLMIX_Spindle.3 man3/OLMIX_StatusName.3 man3/OlmixLinkOpen.3; do
  [ -e "$prefix/share/man/$page" ] || fail "not installed: share/man/$page"
done
# The page is read whole before it is searched: grep -q ending the pipe early
# would end mandoc by SIGPIPE, a failure under pipefail.
page_text=$(cd "$prefix/share/man" && mandoc -T ascii man3/OLMIX_Spindle.3) ||
  fail "mandoc cannot show the page of OLMIX_Spindle"
case $page_text in
  *"OLMIX_Spindle(LinkHandle link"*) ;;
  *) fail "the page of OLMIX_Spindle does not show its synopsis" ;;
esac
if command -v man > /dev/null; then
  for what in "3 OLMIX_Spindle" "olmix" "olmix-sim"; do
    # shellcheck disable=SC2086  # section and name are two words
    MANPATH="$prefix/share/man" MANPAGER=cat man $what > /dev/null 2>&1 || fail "man $what finds nothing in $prefix"
  done
fi
# The installed programs find the installed libraries by themselves.
env -u LD_LIBRARY_PATH "$prefix/bin/olmix" --help > /dev/null || fail "installed olmix does not run"
# One version: the build files', the library's (through the command), the
# shared object's name and the CMake package's.
version=$(sed -n 's/^project(olmix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/olmix" --version)" = "olmix $version" ] ||
  fail "olmix --version is not 'olmix $version'"
[ -e "$prefix/lib/libolmix.so.$version" ] || fail "no lib/libolmix.so.$version"
grep -q "set(PACKAGE_VERSION \"$version\")" "$prefix/lib/cmake/olmix/olmixConfigVersion.cmake" ||
  fail "olmixConfigVersion.cmake has another version than $version"

# Nothing below may see the source or build tree.
export CMAKE_PREFIX_PATH=$prefix
unset OLMIX_LIBRARY_DIR LD_LIBRARY_PATH

for lang in c cpp; do
  echo "-- example $lang, built with find_package(olmix)"
  quiet cmake -S "examples/$lang" -B "$work/example-$lang" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  olmix_dir=$(sed -n 's/^olmix_DIR:PATH=//p' "$work/example-$lang/CMakeCache.txt")
  [ "$olmix_dir" = "$prefix/lib/cmake/olmix" ] || fail "example $lang found olmix in '$olmix_dir'"
  quiet cmake --build "$work/example-$lang"
  "$work/example-$lang/read_spindle"
done

echo "-- example c, built with pkg-config"
if ! command -v pkg-config > /dev/null; then
  [ "$(id -u)" = 0 ] || fail "pkg-config is missing: apt-get install pkgconf"
  while pgrep -x apt-get > /dev/null; do sleep 5; done
  # A new machine may not have read the package lists yet.
  quiet apt-get install -y -qq pkgconf || { quiet apt-get update -qq && quiet apt-get install -y -qq pkgconf; }
fi
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs olmix)
echo "pkg-config --cflags --libs olmix: $flags"
case " $flags " in *" -lolmix "*) ;; *) fail "olmix.pc gives no -lolmix" ;; esac
[ "$(pkg-config --modversion olmix)" = "$(sed -n 's/^project(olmix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
  fail "olmix.pc has another version than the project"
# shellcheck disable=SC2046  # the flags are words
cc -std=c11 -Wall -Wextra -Werror examples/c/read_spindle.c $(pkg-config --cflags --libs olmixlink) \
   -Wl,-rpath,"$prefix/lib" -o "$work/read_spindle_pkgconfig"
"$work/read_spindle_pkgconfig"

echo "-- Python package, installed"
# The wheels are the Python user's way (scripts/test-python.sh); here the
# package of the installed prefix, found through PYTHONPATH, runs the example.
export PYTHONPATH=$prefix/share/olmix/python
package=$(cd "$work" && /usr/bin/python3 -c 'import olmix, os; print(os.path.realpath(olmix.raw.library._name), olmix.__version__)')
case "$package" in "$(realpath "$prefix")/lib/libolmix.so"*" $(sed -n 's/^project(olmix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)") ;;
  *) fail "the installed Python package loaded, with its version: $package" ;;
esac
output=$(cd "$work" && /usr/bin/python3 "$root/examples/python/read_status.py")
echo "$output"
grep -q '^Controller      OLMIXSIM$' <<< "$output" || fail "the Python example did not read the simulated controller"
# The package as installed, with the _version.py and _location.py that the
# installation wrote, passes mypy --strict.
bash scripts/apt-install.sh mypy
(cd "$prefix/share/olmix/python" && quiet mypy --strict --no-incremental olmix)
unset PYTHONPATH

# ---- Windows builds: the DLLs, import libraries and olmix.def of an install,
# and a program built against the installed package with the cross compiler.
windows_install() {
  local arch=$1 triplet=$2
  local wbuild=$work/build-$arch wprefix=$work/prefix-$arch
  echo "-- Windows $arch: install into $wprefix"
  quiet cmake -S "$root" -B "$wbuild" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLMIX_BUILD_TESTS=OFF -DOLMIX_WARNINGS_AS_ERRORS=ON
  quiet cmake --build "$wbuild" -j"$jobs"
  quiet cmake --install "$wbuild" --prefix "$wprefix"
  for file in bin/olmix.dll lib/libolmix.dll.a lib/olmix.def include/olmix/olmix.h \
              lib/cmake/olmix/olmixConfig.cmake lib/pkgconfig/olmix.pc share/doc/olmix/LICENSE; do
    [ -e "$wprefix/$file" ] || fail "Windows $arch: not installed: $file"
  done
  if [ -e "$wbuild/olmixlink.dll" ] || [ -e "$wbuild/olmixlink/olmixlink.dll" ]; then
    [ -e "$wprefix/bin/olmixlink.dll" ] || fail "Windows $arch: olmixlink.dll not installed"
    [ -e "$wprefix/bin/olmix.exe" ] || fail "Windows $arch: olmix.exe not installed"
  fi
  # Every operation of olmix.def is in the import library, by its decorated
  # symbol on 32-bit Windows; a program that calls one links.
  local consumer=$work/consumer-$arch
  mkdir -p "$consumer"
  cat > "$consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(olmix_consumer LANGUAGES C)
find_package(olmix 0.1 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE olmix::olmix)
CMAKE
  cat > "$consumer/consumer.c" <<'C'
#include <olmix/olmix.h>
int main(void) {
    TaggedValue spindle[4];
    uint16_t mirror;
    return OLMIX_Spindle(0, 0, spindle, OLMIX_MODE_SEND_ONLY) | OLMIX_Mirror2(0, 0, &mirror, 1);
}
C
  quiet cmake -S "$consumer" -B "$consumer/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" \
    -Dolmix_DIR="$wprefix/lib/cmake/olmix"
  quiet cmake --build "$consumer/build"
  local imports
  imports=$("$triplet-objdump" -p "$consumer/build/consumer.exe")
  for name in "DLL Name: olmix.dll" " OLMIX_Spindle" " _OLMIX_Mirror2@16"; do
    grep -qF -- "$name" <<< "$imports" || fail "Windows $arch: the program does not import '$name'"
  done
}
if command -v x86_64-w64-mingw32-g++-posix > /dev/null && command -v i686-w64-mingw32-g++-posix > /dev/null; then
  windows_install x86_64 x86_64-w64-mingw32
  windows_install i686 i686-w64-mingw32
else
  echo "-- Windows: no MinGW-w64 cross compilers, install check left out"
fi

echo "-- install and examples passed"
