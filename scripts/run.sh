#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service in the foreground (Ctrl+C stops it). Where a
# display exists, the window starts beside it (as the user who ran sudo, when there is one) and is
# closed when the service stops.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

window=""
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/app/tervik ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    runuser -u "$SUDO_USER" -- env DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" \
      XDG_RUNTIME_DIR="/run/user/$(id -u "$SUDO_USER")" build/app/tervik &
  else
    build/app/tervik &
  fi
  window=$!
fi
stop_window() { [ -n "$window" ] && kill "$window" 2>/dev/null || true; }
trap stop_window EXIT
build/client/service/tervik-service debug
