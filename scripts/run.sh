#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service in the foreground (Ctrl+C stops it). Where a
# display exists, the window starts beside it (as the user who ran sudo, when there is one) and is
# closed when the service stops.
#
# --demo: the same without a subscription of one's own. The service, three local stand-in servers, a
# local subscription naming them and the window all run in network namespaces made for the run, so
# "Подключить" brings a real tunnel up; closing the window (or Ctrl+C) stops everything and removes
# the namespaces. Nothing reaches past this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
for a in "$@"; do
  case "$a" in
    --demo) demo=1 ;;
    *) echo "run.sh: unknown argument $a (only --demo)" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh
bash scripts/build.sh

# The window's command line: as the user who ran sudo, with their display and session bus.
window=()
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/app/tervik ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    uid=$(id -u "$SUDO_USER")
    window=(runuser -u "$SUDO_USER" -- env DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}"
      XAUTHORITY="${XAUTHORITY:-}" XDG_RUNTIME_DIR="/run/user/$uid"
      DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=/run/user/$uid/bus}" "$PWD/build/app/tervik")
  else
    window=("$PWD/build/app/tervik")
  fi
fi

if [ "$demo" = 1 ]; then
  [ -x build/app/tervik-demo ] || { echo "run.sh: build/app/tervik-demo was not built (the tests are off?)" >&2; exit 1; }
  [ ${#window[@]} -gt 0 ] || echo "run.sh: no display, the demo runs without its window (Ctrl+C stops it)" >&2
  exec build/app/tervik-demo --service build/client/service/tervik-service ${window[@]+-- "${window[@]}"}
fi

pid=""
if [ ${#window[@]} -gt 0 ]; then
  "${window[@]}" &
  pid=$!
fi
stop_window() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; }
trap stop_window EXIT
build/client/service/tervik-service debug
