#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python stage: builds the wheels (scripts/build-wheels.sh), checks the
# package, the examples and a host's script with mypy --strict in the source
# tree, and runs the pytest tests with Debian's Python, which install the
# Linux wheel into a fresh venv (and check it with mypy --strict there too)
# and check the Windows wheels. Debian's python3-pytest, python3-venv,
# python3-pip, python3-setuptools, python3-wheel, python3-build and mypy are
# installed when missing. No test collected is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=/usr/bin/python3
jobs=${OLMIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
sim=$root/build/olmix-sim/olmix-sim

fail() {
  echo "test-python: $*" >&2
  exit 1
}

bash scripts/apt-install.sh python3 python3-pytest python3-venv python3-pip python3-setuptools python3-wheel python3-build mypy

work=$(mktemp -d /tmp/olmix-python.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "-- olmix-sim and the wheels"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs" --target olmix olmixlink olmix-sim > /dev/null
OLMIX_PYTHON=$python bash scripts/build-wheels.sh "$work/wheels"

echo "-- mypy --strict: the package, the examples and a host's script"
(cd python && mypy --strict --no-incremental olmix)
mypy --strict --no-incremental --platform win32 python/olmix
MYPYPATH=python mypy --strict --no-incremental examples/python python/tests/host_script_types.py

echo "-- pytest, against the wheel in a fresh venv"
status=0
(cd "$work" && OLMIX_WHEEL_DIR="$work/wheels" OLMIX_SIM_PROGRAM="$sim" \
   "$python" -m pytest -p no:cacheprovider -v "$root/python/tests") || status=$?
case $status in
  0) ;;
  5) fail "pytest collected no tests" ;;
  *) fail "pytest failed (exit $status)" ;;
esac
echo "-- Python stage passed"
