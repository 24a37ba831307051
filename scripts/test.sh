#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test of olmix; CI (.ci/run) runs exactly this. First
# the layout of the sources (scripts/check-format.sh), then the stages, with
# warnings as errors in each build:
#   linux          build/: RelWithDebInfo with the benchmarks, every test
#   release-gcc    build-release-gcc/, from a clean folder: Release, every target and test
#   release-clang  build-release-clang/, from a clean folder: the same with clang
#   windows        scripts/test-windows.sh: both DLL builds and olmix.exe under Wine
#   sanitizers     scripts/test-sanitizers.sh
#   fuzz           scripts/fuzz.sh: every target, in batches within FUZZ_SECONDS (default 40)
#   install        scripts/test-install.sh
#   python         scripts/test-python.sh, after both lanes: wheels, mypy, pytest
# Two lanes run side by side, the Linux builds in one and the Windows stage
# and fuzzing in the other; each stage's lines carry its name. OLMIX_JOBS
# sets the parallel jobs of each build and test run (default: all cores).
# At the end, each stage's wall time and the CPU time it used.
set -euo pipefail
cd "$(dirname "$0")/.."
export OLMIX_JOBS=${OLMIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
times_dir=$(mktemp -d /tmp/olmix-test.XXXXXX)
trap 'rm -rf "$times_dir"' EXIT

# linux_build DIR [CMAKE ARGS...]: configure, build every target, run every test.
linux_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DOLMIX_BUILD_BENCH=ON -DOLMIX_WARNINGS_AS_ERRORS=ON -DOLMIX_MANPAGES=ON "$@"
  cmake --build "$dir" -j"$OLMIX_JOBS"
  ctest --test-dir "$dir" --output-on-failure -j"$OLMIX_JOBS" --timeout 120
}
stage_linux() { linux_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
stage_release_gcc() {
  rm -rf build-release-gcc
  linux_build build-release-gcc -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DOLMIX_TEST_BROKER_FAILOVER=OFF
}
stage_release_clang() {
  rm -rf build-release-clang
  linux_build build-release-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOLMIX_TEST_BROKER_FAILOVER=OFF
}
stage_windows() { bash scripts/test-windows.sh; }
stage_sanitizers() { bash scripts/test-sanitizers.sh; }
stage_fuzz() { bash scripts/fuzz.sh; }
stage_install() { bash scripts/test-install.sh; }
stage_python() { bash scripts/test-python.sh; }

seconds_since() { awk -v now="$EPOCHREALTIME" -v start="$1" 'BEGIN { printf "%.0f", now - start }'; }

# stage NAME: runs stage_NAME with its lines prefixed by NAME; keeps its
# wall and CPU seconds (of every process it waited for) for the summary.
stage() {
  local name=$1 start=$EPOCHREALTIME
  echo "== $name"
  (
    set -o pipefail
    ( "stage_${name//-/_}"; times > "$times_dir/$name.cpu" ) 2>&1 | sed -u "s/^/[$name] /"
  )
  local cpu
  # The second line of `times`: user and system time of the waited-for processes.
  cpu=$(awk 'NR == 2 { for (i = 1; i <= NF; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] } printf "%.0f", s }' \
        "$times_dir/$name.cpu")
  echo "$name $(seconds_since "$start") $cpu" > "$times_dir/$name.time"
  echo "== $name passed"
}

# stages NAME...: one lane, its stages one after another.
stages() {
  local name
  for name in "$@"; do stage "$name"; done
}

start=$EPOCHREALTIME
# clang for its Release build and for the fuzzers, scdoc and mandoc for the
# reference pages, before the lanes start,
# so that no two installs overlap.
bash scripts/apt-install.sh clang libclang-rt-14-dev scdoc mandoc clang-format-14
# Every C and C++ source as .clang-format lays it out, before anything is built.
bash scripts/check-format.sh
# toml++, libmosquitto and the mosquitto broker for the collector.
bash scripts/install-deps.sh
# (Each lane runs in the background: a lane whose stage fails stops there.)
stages linux release-gcc release-clang sanitizers install &
linux_lane=$!
stages windows fuzz &
other_lane=$!
failed=0
wait "$linux_lane" || failed=1
wait "$other_lane" || failed=1
# The Python wheels carry the Linux build and the Windows DLLs of both lanes.
# (A lane of its own, so that a failing step stops it as in the others.)
if [ "$failed" = 0 ]; then
  stages python &
  python_lane=$!
  wait "$python_lane" || failed=1
fi

echo "== stage times (wall, CPU of its processes):"
for name in linux release-gcc release-clang sanitizers install windows fuzz python; do
  if [ -f "$times_dir/$name.time" ]; then
    read -r _ wall cpu < "$times_dir/$name.time"
    printf '   %-14s %5s s wall %6s s CPU\n' "$name" "$wall" "$cpu"
  else
    printf '   %-14s did not pass\n' "$name"
  fi
done
printf '   %-14s %5s s wall\n' total "$(seconds_since "$start")"
if [ "$failed" != 0 ]; then
  echo "== a test stage failed" >&2
  exit 1
fi
echo "== all test stages passed"
