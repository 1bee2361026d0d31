#!/usr/bin/env bash
# Another user of this machine reaches none of a user's instances: as the owner, a
# PostgreSQL, a Redis and a MariaDB instance are made and started with the real program;
# as "nobody", every way in is tried (connections without and with a wrong password, a
# program run through the database, the store, a Redis dump, a log, the private sockets);
# then the owner connects with what `kelvarion info --json` prints and with `kelvarion sql`.
#
# Needs root (to be two users); skipped (77) otherwise. Usage: cross_user_test.sh BUILD_DIR
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "cross-user test: needs root, skipped"; exit 77; }
exe=$1/src/kelvarion
owner=${KELVARION_TEST_OWNER:-kelvarion-test}
mirror=${KELVARION_ENGINE_MIRROR:-/var/cache/kelvarion/engine-mirror}
[ -f "$mirror/manifest.json" ] || { echo "no engine mirror at $mirror, skipped"; exit 77; }
id -u "$owner" >/dev/null 2>&1 || { echo "no user $owner, skipped"; exit 77; }

work=$(mktemp -d /tmp/kelvarion-cross-user.XXXXXX)
chmod 711 "$work"
chown "$owner:" "$work"
root=$work/data
failures=0
check() { # check WHAT COMMAND...: the command must succeed
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
as_owner() {
  setpriv --reuid="$owner" --regid="$owner" --init-groups -- env -i PATH=/usr/bin:/bin \
    HOME="$work" KELVARION_DATA_DIR="$root" KELVARION_MANIFEST_URL="file://$mirror/manifest.json" "$@"
}
as_nobody() { (cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -i PATH=/usr/bin:/bin HOME=/ "$@"); }
cleanup() {
  as_owner "$exe" stop-all >/dev/null 2>&1
  rm -rf "$work" /tmp/kelvarion-cross-user-owned
}
trap cleanup EXIT

port() { as_owner "$exe" info "$1" --json | jq -r .connection.port; }
uri() { as_owner "$exe" info "$1" --json | jq -r .connection.uri; }

for spec in "postgresql@16.4 pg" "redis cache" "mariadb maria"; do
  set -- $spec
  as_owner "$exe" new "$1" --name "$2" --start >/dev/null || { echo "FAILED: new $1"; exit 1; }
done
pg=$(port pg) cache=$(port cache) maria=$(port maria)
data=$(as_owner "$exe" info cache --json | jq -r .instance.data_dir)
logs=$(as_owner "$exe" info pg --json | jq -r .instance.log_dir)
run=$(as_owner "$exe" info pg --json | jq -r .instance.run_dir)
redis-cli -p "$cache" -a "$(as_owner "$exe" info cache --json | jq -r .connection.password)" \
  --no-auth-warning SAVE >/dev/null

echo "--- as nobody"
refused() { # refused WHAT PATTERN COMMAND...: the command fails and says PATTERN
  local out
  out=$(as_nobody "${@:3}" 2>&1) && { echo "FAILED: $1 got in: $out"; failures=$((failures + 1)); return; }
  if grep -qiE "$2" <<<"$out"; then echo "ok: $1 refused ($(head -c 120 <<<"$out" | tr '\n' ' '))"
  else echo "FAILED: $1: unexpected answer: $out"; failures=$((failures + 1)); fi
}
refused "psql without a password" "password" psql -w "postgresql://postgres@127.0.0.1:$pg/postgres" -c "select 1"
refused "psql as dev" "password" psql -w "postgresql://dev@127.0.0.1:$pg/postgres" -c "select 1"
refused "COPY TO PROGRAM" "password" env PGPASSWORD=guess psql -w -h 127.0.0.1 -p "$pg" -U postgres \
  -c "COPY (SELECT 1) TO PROGRAM 'id > /tmp/kelvarion-cross-user-owned'"
check "no program ran as the owner" test ! -e /tmp/kelvarion-cross-user-owned
refused "the private socket" "permission denied|no such file" psql -w -h "$run" -p "$pg" -U postgres -c "select 1"
out=$(as_nobody redis-cli -p "$cache" SET k v 2>&1)
if grep -q NOAUTH <<<"$out"; then echo "ok: redis SET refused ($out)"; else echo "FAILED: redis SET: $out"; failures=$((failures + 1)); fi
refused "mariadb root without a password" "access denied" mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$maria" -u root -e "select 1"
refused "mariadb anonymous" "access denied" mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$maria" -e "select 1"
refused "read the store" "permission denied" cat "$root/kelvarion.db"
refused "read a Redis dump" "permission denied" cat "$data/dump.rdb"
refused "read a log" "permission denied" cat "$logs/server.log"
refused "list the data root" "permission denied" ls "$root"

echo "--- modes"
mode() { stat -c %a "$1"; }
check "data root 700" test "$(mode "$root")" = 700
for f in kelvarion.db kelvarion.db-wal kelvarion.db-shm; do
  [ -e "$root/$f" ] && check "$f 600" test "$(mode "$root/$f")" = 600
done
for d in "$root"/instances/*; do check "instance folder $(basename "$d") 700" test "$(mode "$d")" = 700; done
check "redis dump 600" test "$(mode "$data/dump.rdb")" = 600

echo "--- as the owner"
check "psql with the URI of info --json" \
  test "$(as_owner psql -w "$(uri pg)" -Atc 'select 40 + 2' 2>&1)" = 42
check "kelvarion sql (PostgreSQL)" \
  test "$(as_owner "$exe" sql pg -- -Atc 'select 40 + 2' 2>&1)" = 42
check "redis-cli -u with the URI" test "$(as_owner redis-cli -u "$(uri cache)" --no-auth-warning PING 2>&1)" = PONG
# (Its answer only: a note on standard error says which client it took.)
check "kelvarion sql (MariaDB)" \
  test "$(as_owner "$exe" sql maria -- -N -e 'select 40 + 2' 2>/dev/null)" = 42

[ "$failures" -eq 0 ] && echo "cross-user test: all checks passed" || echo "cross-user test: $failures failed"
exit $((failures > 0))
