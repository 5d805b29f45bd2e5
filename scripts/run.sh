#!/usr/bin/env bash
# Installs every dependency, builds the development program and runs it: on the current display, or
# under Xvfb when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)" --target trovana-global
program=build/dev/trovana-global  # the dev preset's binaryDir

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi

display=:99
echo "No display found: starting Xvfb on $display."
echo "To see the window, take a screenshot from another shell:"
echo "    DISPLAY=$display import -window root trovana.png"
echo "or attach a VNC viewer with: x11vnc -display $display"
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
sleep 1
DISPLAY=$display "$program" "$@"
