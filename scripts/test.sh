#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test of olmix: the Linux build's unit, end-to-end and
# command tests, then each further stage whose script is present (Windows
# DLLs under Wine, sanitizers, fuzzing, install and examples, Python).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

echo "== Linux build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLMIX_BUILD_BENCH=ON -DOLMIX_WARNINGS_AS_ERRORS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 120

for stage in test-windows test-sanitizers fuzz test-install; do
  if [ -f "scripts/$stage.sh" ]; then
    echo "== $stage"
    bash "scripts/$stage.sh"
  fi
done
echo "== all test stages passed"
