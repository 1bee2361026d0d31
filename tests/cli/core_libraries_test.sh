#!/usr/bin/env bash
# The core executable loads no GTK, GDK, WebKit, JavaScriptCore, notification, tray or X
# library: a shell prompt or a CI job that runs `kelvarion` pays only for the command line.
# Usage: core_libraries_test.sh KELVARION
set -euo pipefail
libs=$(ldd "$1")
if bad=$(grep -Ei 'gtk|gdk|webkit|javascriptcore|notify|appindicator|dbusmenu|libX11|wayland|cairo|pango' <<<"$libs"); then
  echo "FAIL: $1 loads desktop libraries:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "$(wc -l <<<"$libs") libraries, none of the desktop's"
