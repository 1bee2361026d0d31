#!/usr/bin/env bash
# The Debian packages of a build: cpack makes kelvarion_<version>_amd64.deb (the core: the
# command line and serve) and kelvarion-desktop_<version>_amd64.deb (the window); lintian
# finds no error in either; apt resolves their dependencies on this system, and the core's
# reach no window, tray or notification library; together they hold exactly the files
# `cmake --install` puts under /usr (man page, completions and all), each file in one of
# them; the unpacked core runs alone (throwaway Redis included) and, with the desktop part
# beside it, opens the window; the desktop entry and metadata pass their checkers, and the
# man page renders.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
src=$(realpath "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(jq -r .info.productVersion "$src/app.json")
debver=${version#v}
debver=${debver//-/\~}
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
core=$tmp/out/kelvarion_${debver}_amd64.deb
desktop=$tmp/out/kelvarion-desktop_${debver}_amd64.deb
for deb in "$core" "$desktop"; do
  [ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$tmp/out")"
done

# The control fields: the mapped version, dependencies found by dpkg-shlibdeps.
field() { dpkg-deb -f "$1" "$2"; }
desktop_libs='gtk|gdk|webkit|javascriptcore|notify|appindicator|dbusmenu|libx11|wayland'
[ "$(field "$core" Package)" = kelvarion ] || fail "Package: $(field "$core" Package)"
[ "$(field "$desktop" Package)" = kelvarion-desktop ] || fail "Package: $(field "$desktop" Package)"
for deb in "$core" "$desktop"; do
  [ "$(field "$deb" Version)" = "$debver" ] || fail "Version: $(field "$deb" Version), want $debver"
  [ "$(field "$deb" Architecture)" = amd64 ] || fail "Architecture: $(field "$deb" Architecture)"
  for want in "Section=database" "Priority=optional" "Homepage=https://kelvarion.dev"; do
    [ "$(field "$deb" "${want%%=*}")" = "${want#*=}" ] || fail "${want%%=*}: $(field "$deb" "${want%%=*}")"
  done
  [ "$(field "$deb" Description | wc -l)" -gt 3 ] || fail "$(basename "$deb"): Description has no long text"
done
has() { field "$1" Depends | grep -Eq "(^|, )$2( |,|$)"; }
for lib in libc6 libsqlite3-0 libcurl4 libarchive13; do
  has "$core" $lib || fail "the core's Depends lacks $lib: $(field "$core" Depends)"
done
if field "$core" Depends | grep -Eio "$desktop_libs[^,]*"; then
  fail "the core depends on desktop libraries: $(field "$core" Depends)"
fi
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libdbusmenu-glib4; do
  has "$desktop" $lib || fail "the desktop part's Depends lacks $lib: $(field "$desktop" Depends)"
done
field "$desktop" Depends | grep -Fq "kelvarion (= $debver)" ||
  fail "the desktop part does not depend on its core: $(field "$desktop" Depends)"
field "$core" Suggests | grep -q postgresql || fail "Suggests: $(field "$core" Suggests)"
[ "$(field "$core" Description | head -n1)" != "$(field "$desktop" Description | head -n1)" ] ||
  fail "both packages have the same summary"

for deb in "$core" "$desktop"; do
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 ||
    { cat "$tmp/lintian.log" >&2; fail "lintian $(basename "$deb")"; }
  sed "s/^/lintian $(basename "$deb"): /" "$tmp/lintian.log"
done

# The core alone, planned as for a machine that has nothing installed yet (an empty package
# status), so that every package it would bring in is listed: none of the desktop's.
: >"$tmp/status"
apt-get install --simulate -o Dir::State::status="$tmp/status" "$core" >"$tmp/apt-core.log" 2>&1 ||
  { cat "$tmp/apt-core.log" >&2; fail "apt-get cannot resolve the core alone"; }
grep -q '^Inst kelvarion ' "$tmp/apt-core.log" || { cat "$tmp/apt-core.log" >&2; fail "apt-get would not install the core"; }
if grep '^Inst ' "$tmp/apt-core.log" | grep -Ei "^Inst [^ ]*($desktop_libs)"; then
  fail "installing the core alone brings desktop libraries"
fi
echo "the core alone brings $(grep -c '^Inst ' "$tmp/apt-core.log") packages onto an empty system"
apt-get install --simulate "$core" "$desktop" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get cannot resolve both"; }
grep -q '^Inst kelvarion-desktop ' "$tmp/apt.log" || { cat "$tmp/apt.log" >&2; fail "apt-get would not install the desktop part"; }

# Exactly the files of `cmake --install` under /usr, each in one package.
DESTDIR=$tmp/inst cmake --install "$build" --prefix /usr >/dev/null
(cd "$tmp/inst" && find . ! -type d | sed 's|^\./|/|' | sort) >"$tmp/installed"
for deb in "$core" "$desktop"; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$tmp/$(basename "$deb").files"
done
sort "$tmp"/*.deb.files >"$tmp/packaged"
diff -u "$tmp/installed" "$tmp/packaged" || fail "the packages' files differ from cmake --install's"
for f in /usr/bin/kelvarion /usr/lib/kelvarion/kelvarion-serve /usr/share/man/man1/kelvarion.1.gz \
  /usr/share/doc/kelvarion/copyright \
  /usr/share/doc/kelvarion/changelog.gz /usr/share/bash-completion/completions/kelvarion; do
  grep -qx "$f" "$tmp/$(basename "$core").files" || fail "the core lacks $f"
done
for f in /usr/lib/kelvarion/kelvarion-window /usr/share/applications/dev.kelvarion.app.desktop \
  /usr/share/metainfo/dev.kelvarion.app.metainfo.xml /usr/share/doc/kelvarion-desktop/copyright \
  /usr/share/icons/hicolor/scalable/apps/dev.kelvarion.app.svg \
  /usr/share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/dev.kelvarion.app.png; do
  grep -qx "$f" "$tmp/$(basename "$desktop").files" || fail "the desktop part lacks $f"
done

# The core unpacked alone: the version, a plain word about the missing window, and a
# throwaway Redis from the engine mirror answering its own client.
root=$tmp/root
dpkg-deb -x "$core" "$root"
[ "$("$root/usr/bin/kelvarion" --version)" = "$version" ] || fail "kelvarion --version"
code=0
out=$("$root/usr/bin/kelvarion" 2>&1) || code=$?
[ $code = 1 ] && grep -q 'install the package kelvarion-desktop' <<<"$out" || fail "kelvarion without the window: $code $out"
mirror=${KELVARION_ENGINE_MIRROR:-$HOME/.cache/kelvarion/engine-mirror}
if [ -f "$mirror/manifest.json" ]; then
  redis=$(jq -r '.engines.redis.versions[0].version' "$mirror/manifest.json")
  pong=$(env -u XDG_RUNTIME_DIR KELVARION_DATA_DIR="$tmp/data" KELVARION_MANIFEST_URL="file://$mirror/manifest.json" \
    "$root/usr/bin/kelvarion" run "redis@$redis" -- sh -c 'redis-cli -u "$REDIS_URL" ping') ||
    fail "kelvarion run redis: $pong"
  [ "$pong" = PONG ] || fail "kelvarion run redis: $pong"
  [ -z "$(ls -A "$tmp/data/runs" | grep -v ports.lock)" ] || fail "the run left $(ls "$tmp/data/runs")"
fi

# With the desktop part beside it, `kelvarion` starts the window (which, without a display,
# says so).
dpkg-deb -x "$desktop" "$root"
code=0
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/kelvarion" 2>&1) || code=$?
[ $code = 1 ] && grep -q 'cannot open the display' <<<"$out" || fail "kelvarion with the window: $code $out"

desktop-file-validate "$root/usr/share/applications/dev.kelvarion.app.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/dev.kelvarion.app.metainfo.xml" >/dev/null ||
  fail "appstreamcli validate"
page=$(MANWIDTH=80 MANPAGER=cat man -l "$root/usr/share/man/man1/kelvarion.1.gz" 2>&1) || fail "man -l: $page"
grep -q '^NAME' <<<"$page" && grep -q 'kelvarion - run local database servers side by side' <<<"$page" &&
  grep -q -- '--version' <<<"$page" && grep -q 'serve' <<<"$page" && grep -q 'run' <<<"$page" || fail "man page: $page"
echo "packages $(basename "$core") and $(basename "$desktop"): lintian without errors, dependencies resolve, files complete"
