# SPDX-License-Identifier: MIT
# bash completion of the olmix command: its options, their values, `status`,
# `watch`, `collect` and the operations, whose names the command's own --help
# lists. Options go anywhere; each command is offered only its own.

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
      mapfile -t COMPREPLY < <(compgen -W "sim tcp:127.0.0.1:47800 tls:localhost:47800" -- "$cur")
      return
      ;;
    --config | --tls-ca | --tls-cert | --tls-key)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --timeout | --mode | --interval | --count | --mqtt | --tls-pin)
      return
      ;;
  esac

  # The command word: the first word that is neither an option nor an
  # option's value, after `watch` the one behind it.
  local i word command="" watching=""
  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    case $word in
      --link | --format | --timeout | --mode | --interval | --count | --config | --mqtt | --tls-*) ((i++)) ;;
      -*) ;;
      watch) [ -z "$command" ] && watching=1 ;;
      *) [ -z "$command" ] && command=$word ;;
    esac
  done

  if [[ $cur == -* ]]; then
    local shared="--link --interval --help --version"
    local controller="--format --json --count --trace --timeout --mode --tls-ca --tls-pin --tls-cert --tls-key"
    local collect="--config --mqtt --name --shard --threads --check"
    local options="$shared $controller $collect"
    if [ "$command" = collect ]; then
      options="$shared $collect"
    elif [ -n "$command" ] || [ -n "$watching" ]; then
      options="$shared $controller"
    fi
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi

  if [ -z "$command" ]; then
    local choices="status"
    [ -z "$watching" ] && choices="$choices watch collect"
    mapfile -t COMPREPLY < <(compgen -W "$choices $(_olmix_operations "${words[0]}")" -- "$cur")
  fi
}

complete -F _olmix olmix
