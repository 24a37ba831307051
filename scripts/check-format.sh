#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-format.sh [--fix]: every tracked C and C++ source as .clang-format
# lays it out; with --fix, rewrites those that differ. Exits 1, naming them,
# when any differs.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  bash scripts/apt-install.sh clang-format-14
  format=clang-format-14
fi
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp')
if [ "${1:-}" = --fix ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
differ=()
for file in "${files[@]}"; do
  "$format" --dry-run -Werror "$file" > /dev/null 2>&1 || differ+=("$file")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "not laid out as .clang-format says (bash scripts/check-format.sh --fix):"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
echo "format: ${#files[@]} sources as .clang-format lays them out"
