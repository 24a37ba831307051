#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds olmix, its link library, the simulated controller and the olmix
# command (with `olmix collect`), then shows the simulated controller's state.
set -euo pipefail
cd "$(dirname "$0")/.."
# toml++ and libmosquitto, so that the command has `olmix collect`.
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target olmix-cli > /dev/null
exec build/olmix-cli/olmix status "$@"
