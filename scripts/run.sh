#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds what the README's quick start uses: olmix, its link library, the
# simulated controller (olmix-sim) and the olmix command (with `olmix
# collect`), then shows the simulated controller's state.
set -euo pipefail
cd "$(dirname "$0")/.."
# Where the build puts the programs.
command=build/olmix-cli/olmix
sim=build/olmix-sim/olmix-sim
jobs=${OLMIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
# toml++ and libmosquitto, so that the command has `olmix collect`.
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs" --target olmix-cli olmix-sim olmixlink > /dev/null
[ -x "$sim" ] || { echo "run: no $sim after the build" >&2; exit 1; }
exec "$command" status "$@"
