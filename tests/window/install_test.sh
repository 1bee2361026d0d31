#!/usr/bin/env bash
# cmake --install puts the program (the core; serve and the window under lib/kelvarion), its
# desktop entry, its AppStream metadata and its icons in place, and the entry and the
# metadata pass the platform's own checkers.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
for f in bin/kelvarion lib/kelvarion/kelvarion-serve lib/kelvarion/kelvarion-window \
  share/applications/dev.kelvarion.app.desktop \
  share/metainfo/dev.kelvarion.app.metainfo.xml share/icons/hicolor/scalable/apps/dev.kelvarion.app.svg; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/kelvarion" ] || fail "bin/kelvarion is not executable"
[ -x "$prefix/lib/kelvarion/kelvarion-window" ] || fail "lib/kelvarion/kelvarion-window is not executable"
"$prefix/bin/kelvarion" --version | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+' || fail "kelvarion --version"

# Each PNG is as large as its folder says (width and height from the IHDR chunk).
for s in 16 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${s}x${s}/apps/dev.kelvarion.app.png
  [ -f "$png" ] || fail "missing ${s}x${s} icon"
  read -r w0 w1 w2 w3 h0 h1 h2 h3 < <(od -An -tu1 -j16 -N8 "$png")
  w=$(( (w0 << 24) | (w1 << 16) | (w2 << 8) | w3 )); h=$(( (h0 << 24) | (h1 << 16) | (h2 << 8) | h3 ))
  [ "$w" = "$s" ] && [ "$h" = "$s" ] || fail "${s}x${s} icon is ${w}x${h}"
done

desktop=$prefix/share/applications/dev.kelvarion.app.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Icon=dev.kelvarion.app' "$desktop" || fail "desktop entry icon"
grep -qx 'Exec=kelvarion' "$desktop" || fail "desktop entry command"
appstreamcli validate --no-net "$prefix/share/metainfo/dev.kelvarion.app.metainfo.xml" >/dev/null ||
  fail "appstreamcli validate"
echo "installed files are complete and valid"
