# SPDX-License-Identifier: MIT
# bash completion of the olmix command: its options, their values, `status`,
# `watch` and the operations, whose names the command's own --help lists.

_olmix_operations() {
  "${1:-olmix}" --help 2> /dev/null | sed -n '/^Operations/,$ s/^  \([A-Za-z_][A-Za-z0-9_@]*\) .*/\1/p'
}

_olmix() {
  local cur prev words cword
  if declare -F _init_completion > /dev/null; then
    _init_completion -n = || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  case $prev in
    --format)
      mapfile -t COMPREPLY < <(compgen -W "text json ndjson csv" -- "$cur")
      return
      ;;
    --link)
      mapfile -t COMPREPLY < <(compgen -W "sim tcp:127.0.0.1:47800" -- "$cur")
      return
      ;;
    --timeout | --mode | --interval | --count)
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--link --format --json --interval --count --trace --timeout --mode
                                          --help --version" -- "$cur")
    return
  fi

  # The command word: the first word that is neither an option nor an
  # option's value, after `watch` the one behind it.
  local i word command="" watching=""
  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    case $word in
      --link | --format | --timeout | --mode | --interval | --count) ((i++)) ;;
      -*) ;;
      watch) [ -z "$command" ] && watching=1 ;;
      *) [ -z "$command" ] && command=$word ;;
    esac
  done
  if [ -z "$command" ]; then
    local choices="status"
    [ -z "$watching" ] && choices="$choices watch"
    mapfile -t COMPREPLY < <(compgen -W "$choices $(_olmix_operations "${words[0]}")" -- "$cur")
  fi
}

complete -F _olmix olmix
