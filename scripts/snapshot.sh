#!/usr/bin/env bash
# Renders the main window right after start to two PNG files, with the log shown
# (Debug=1) and hidden (Debug=0): OUT_DIR/window-debug-on.png and window-debug-off.png.
# Usage: scripts/snapshot.sh [OUT_DIR]   (default: the current directory)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-.}" && pwd)
"$top/scripts/prepare.sh" --run
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release -DBRELVO_TESTS=OFF >&2
cmake --build "$top/build" --target brelvo_snapshot >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for debug in 1 0; do
  name=$([[ $debug == 1 ]] && echo on || echo off)
  mkdir -p "$work/$name"
  printf '[Proxy]\nRemoteHost=quake.example.org\nRemotePort=26000\nDebug=%s\n' "$debug" \
    >"$work/$name/brelvo.ini"
  (cd "$work/$name" && "$top/build/tools/brelvo_snapshot" "$out/window-debug-$name.png" >/dev/null)
  echo "$out/window-debug-$name.png"
done
