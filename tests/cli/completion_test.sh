#!/usr/bin/env bash
# The bash completion that `cmake --install` puts in place completes commands, options and
# instance names; the names come from `kelvarion ls --names` (a stand-in here, listing a
# name with a blank). The zsh file is installed beside it.
# Usage: completion_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$prefix/share/zsh/vendor-completions/_kelvarion" ] || fail "missing zsh completion"
bashfile=$prefix/share/bash-completion/completions/kelvarion
[ -f "$bashfile" ] || fail "missing bash completion"

mkdir "$prefix/fake"
cat >"$prefix/fake/kelvarion" <<'SH'
#!/bin/sh
[ "$1 $2" = "ls --names" ] && printf 'app db\ncache\ncar\n'
SH
chmod +x "$prefix/fake/kelvarion"
PATH=$prefix/fake:$PATH

# shellcheck source=/dev/null
source "$bashfile"
complete_words() { # the words of a command line, the last one being completed
  COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=()
  _kelvarion
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}
check() { local want=$1; shift; local got; got=$(complete_words "$@"); [ "$got" = "$want" ] || fail "$* → '$got', want '$want'"; }

check "start start-all" kelvarion sta
check "rename restart restore" kelvarion re
check "--help --port" kelvarion set --
check "cache car" kelvarion rename ca
check "cache car" kelvarion stop ca
check 'app\ db' kelvarion info a
check "--follow --help --lines" kelvarion logs --
check "dotenv" kelvarion env cache --format d
check "postgresql" kelvarion new po
check "--name" kelvarion new --na
check "--help --json --name --port --start" kelvarion new --
check "snapshot snapshots" kelvarion snap
check "cache car" kelvarion restore ca
check "--from --help --json --start" kelvarion clone cache --
check "redis" kelvarion run postgresql r
check "--as --from --help --memory" kelvarion run --
check "base64" kelvarion run redis -- base6
check "--help --listen --new-token" kelvarion serve --
echo "completions complete"
