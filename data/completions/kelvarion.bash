# bash completion for kelvarion: commands, their options, and instance names (asked of
# `kelvarion ls --names`, which reaches a running copy or reads the data folder).

_kelvarion_instances() {
  local IFS=$'\n' name
  local -a names
  mapfile -t names < <(kelvarion ls --names 2>/dev/null)
  for name in "${names[@]}"; do
    [[ $name == "$1"* ]] && printf '%q\n' "$name"
  done
}

_kelvarion() {
  local cur prev cmd i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="ls new start stop restart start-all stop-all rm rename set info url env sql logs versions up down passwd snapshot snapshots restore clone export import run serve"
  local engines="postgresql mysql mariadb redis"

  cmd=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done

  if [[ -z $cmd ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi

  # `run … -- COMMAND`: from the "--" on, the words are the command's.
  if [[ $cmd == run ]]; then
    for ((i = 2; i < COMP_CWORD; i++)); do
      if [[ ${COMP_WORDS[i]} == -- ]]; then
        mapfile -t COMPREPLY < <(compgen -c -- "$cur" | sort -u)
        return
      fi
    done
  fi

  case $prev in
    --as) mapfile -t COMPREPLY < <(compgen -u -- "$cur"); return ;;
    --format) mapfile -t COMPREPLY < <(compgen -W "shell dotenv json" -- "$cur"); return ;;
    --name | --port | --listen | -n | --lines | --from) return ;;
  esac

  local opts
  case $cmd in
    ls) opts="--json --names" ;;
    new) opts="--name --port --start --json" ;;
    rm) opts="--yes" ;;
    set) opts="--port" ;;
    info) opts="--json" ;;
    env) opts="--format" ;;
    up) opts="--format --as" ;;
    down) opts="--as" ;;
    run) opts="--from --memory --as" ;;
    logs) opts="--lines --follow" ;;
    versions) opts="--json" ;;
    serve) opts="--listen --new-token" ;;
    snapshots) opts="--json" ;;
    clone) opts="--from --start --json" ;;
    import) opts="--name --port --start --json" ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts --help" -- "$cur")
    return
  fi

  case $cmd in
    new | versions | run) mapfile -t COMPREPLY < <(compgen -W "$engines" -- "$cur") ;;
    start | stop | restart | rm | rename | set | info | url | env | sql | logs | passwd | snapshot | snapshots | restore | clone | export)
      mapfile -t COMPREPLY < <(_kelvarion_instances "$cur") ;;
    import) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    up | down) mapfile -t COMPREPLY < <(compgen -f -X '!*.json' -- "$cur") ;;
  esac
}

complete -F _kelvarion kelvarion
