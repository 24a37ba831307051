#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every tracked source file (C, C++, headers, CMake, shell,
# Python, TOML) names its license with an SPDX line in its first lines: the
# first line, or the second behind a shebang. Prints each file that lacks one.
# Usage: check-spdx.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

list_sources() {
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git ls-files
  else
    find . -path ./.git -prune -o -type f -print | sed 's|^\./||'
  fi
}

is_source() {
  case "$1" in
    build*/*) return 1 ;;
    *.c | *.cpp | *.h | *.hpp | *.cmake | CMakeLists.txt | */CMakeLists.txt | *.sh | *.py | *.toml | *.bash | .ci/*) return 0 ;;
  esac
  # Scripts without an extension: a shebang says what they are.
  [ -f "$1" ] && head -c 2 "$1" | grep -q '^#!'
}

missing=0
checked=0
while IFS= read -r file; do
  [ -f "$file" ] && is_source "$file" || continue
  checked=$((checked + 1))
  head=$(head -n 2 "$file")
  first=${head%%$'\n'*}
  case "$first" in '#!'*) lines=2 ;; *) lines=1 ;; esac
  if ! head -n "$lines" "$file" | grep -Eq '^(//|#|/\*) SPDX-License-Identifier: [A-Za-z0-9.+-]+( \*/)?$'; then
    echo "no SPDX-License-Identifier line at the top: $file"
    missing=$((missing + 1))
  fi
done < <(list_sources)

if [ "$missing" -ne 0 ]; then
  echo "check-spdx: $missing of $checked source files lack an SPDX line" >&2
  exit 1
fi
echo "check-spdx: all $checked source files carry an SPDX line"
