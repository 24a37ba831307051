#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of olmix, driven as bash drives it, against the built
# command: operation names from its --help, option values, and `watch`.
# Usage: completion_test.sh COMPLETION_FILE OLMIX_PROGRAM
set -uo pipefail
# shellcheck source=/dev/null
source "$1"
PATH=$(dirname "$2"):$PATH
failures=0

complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _olmix
  echo "${COMPREPLY[*]}"
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  if [ "$got" != "$want" ]; then
    echo "completion of '$*': expected '$want', got '$got'"
    failures=$((failures + 1))
  fi
}

expect "OLMIX_Spindle" olmix OLMIX_Sp
expect "OLMIX_Position_OPOM OLMIX_Position_OP OLMIX_Position_OM" olmix --link sim OLMIX_Pos
expect "ndjson" olmix --format n
expect "csv" olmix watch --format c
expect "--interval" olmix --int
expect "status" olmix --link tcp:127.0.0.1:1 watch st
expect "" olmix status ""
expect "" olmix OLMIX_Spindle ""
expect "collect" olmix col
expect "--config" olmix collect --co
expect "--interval" olmix --link sim collect --int
expect "" olmix collect --format
expect "--mode --mqtt" olmix --m
expect "--mode" olmix status --m
# Every operation of the command is offered, by the name its help gives.
offered=$(complete_words olmix "" | tr ' ' '\n' | grep -c -v -x -e status -e watch -e collect)
listed=$("$2" --help | sed -n '/^Operations/,$p' | grep -c '^  ')
if [ "$offered" != "$listed" ] || [ "$listed" -lt 34 ]; then
  echo "completion offers $offered operations, --help lists $listed"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "completion: as expected"
exit "$failures"
