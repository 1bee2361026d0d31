#!/usr/bin/env bash
# The Debian package of a build: cpack makes kelvarion_<version>_amd64.deb; lintian finds
# no error; apt resolves its dependencies on this system; it holds exactly the files
# `cmake --install` puts under /usr (man page, completions and all); the unpacked program
# runs, its desktop entry and metadata pass their checkers, and the man page renders.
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
deb=$tmp/out/kelvarion_${debver}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$tmp/out")"

# The control fields: the mapped version, dependencies found by dpkg-shlibdeps.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvarion ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$debver" ] || fail "Version: $(field Version), want $debver"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libdbusmenu-glib4 libsqlite3-0 libcurl4 libarchive13; do
  field Depends | grep -Eq "(^|, )$lib( |,|$)" || fail "Depends lacks $lib: $(field Depends)"
done
for want in "Section=database" "Priority=optional" "Homepage=https://kelvarion.dev"; do
  [ "$(field "${want%%=*}")" = "${want#*=}" ] || fail "${want%%=*}: $(field "${want%%=*}")"
done
field Suggests | grep -q postgresql || fail "Suggests: $(field Suggests)"
[ "$(field Description | wc -l)" -gt 3 ] || fail "Description has no long text"

lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log" >&2; fail "lintian"; }
sed 's/^/lintian: /' "$tmp/lintian.log"

apt-get install --simulate "$deb" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get cannot resolve"; }
grep -q '^Inst kelvarion ' "$tmp/apt.log" || { cat "$tmp/apt.log" >&2; fail "apt-get would not install it"; }

# Exactly the files of `cmake --install` under /usr.
DESTDIR=$tmp/inst cmake --install "$build" --prefix /usr >/dev/null
(cd "$tmp/inst" && find . ! -type d | sed 's|^\./|/|' | sort) >"$tmp/installed"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$tmp/packaged"
diff -u "$tmp/installed" "$tmp/packaged" || fail "the package's files differ from cmake --install's"
for f in /usr/bin/kelvarion /usr/share/applications/dev.kelvarion.app.desktop \
  /usr/share/metainfo/dev.kelvarion.app.metainfo.xml /usr/share/man/man1/kelvarion.1.gz \
  /usr/share/doc/kelvarion/copyright /usr/share/doc/kelvarion/changelog.gz \
  /usr/share/icons/hicolor/scalable/apps/dev.kelvarion.app.svg \
  /usr/share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/dev.kelvarion.app.png; do
  grep -qx "$f" "$tmp/packaged" || fail "the package lacks $f"
done

root=$tmp/root
dpkg-deb -x "$deb" "$root"
[ "$("$root/usr/bin/kelvarion" --version)" = "$version" ] || fail "kelvarion --version"
desktop-file-validate "$root/usr/share/applications/dev.kelvarion.app.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/dev.kelvarion.app.metainfo.xml" >/dev/null ||
  fail "appstreamcli validate"
page=$(MANWIDTH=80 MANPAGER=cat man -l "$root/usr/share/man/man1/kelvarion.1.gz" 2>&1) || fail "man -l: $page"
grep -q '^NAME' <<<"$page" && grep -q 'kelvarion - run local database servers side by side' <<<"$page" &&
  grep -q -- '--version' <<<"$page" && grep -q 'serve' <<<"$page" || fail "man page: $page"
echo "package $(basename "$deb"): lintian without errors, dependencies resolve, files complete"
