#!/usr/bin/env bash
# Runs the installer's test in a wine prefix of its own, made fresh for the run and booted inside a
# network namespace of its own, so the real service it installs (with its built-in addresses) reaches
# nothing past this machine and its service manager is nobody else's.
#   installer-test.sh WINE TEST.exe SETUP.exe NEXT-SETUP.exe WINDOW-STANDIN.exe
set -euo pipefail
if [ "${1:-}" != inner ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "installer-test: needs root for its network namespace; skipped"
    exit 0
  fi
  work="$(mktemp -d "${TMPDIR:-/tmp}/tervik-installer.XXXXXX")"
  server="$(dirname "$1")/wineserver64"
  [ -x "$server" ] || server="$(command -v wineserver)"
  cleanup() {
    WINEPREFIX="$work/prefix" "$server" -k 2>/dev/null || true
    [ -s "$work/xvfb.pid" ] && kill "$(cat "$work/xvfb.pid")" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  rc=0
  unshare --net bash "$0" inner "$work" "$server" "$@" || rc=$?
  exit $rc
fi

work="$2" server="$3" wine="$4" test="$5"
ip link set lo up
export WINEPREFIX="$work/prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export TERVIK_SETUP="$(winpath "$6")" TERVIK_SETUP_NEXT="$(winpath "$7")" TERVIK_WINDOW_STANDIN="$(winpath "$8")"
# A display of its own for the interactive pages, when the machine has Xvfb; their pictures go to
# screenshots/ beside the test program. Set before wine starts: the desktop process that the first
# program starts keeps the display it found.
shots="$(dirname "$test")/screenshots"
rm -rf "$shots"
xvfb=""
if command -v Xvfb >/dev/null; then
  mkdir -p "$shots"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  echo "$xvfb" >"$work/xvfb.pid"
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  if [ -s "$work/display" ]; then
    export DISPLAY=":$(cat "$work/display")" TERVIK_SCREENSHOTS="$(winpath "$shots")"
  fi
fi
# As windows-test.sh does: the prefix made, then wine started afresh with its server and background
# programs detached from the test's output. The restart matters: right after its creation a prefix
# runs a second service manager beside the first for a while, and services started then lose their
# dispatcher's connection to the wrong one.
"$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
"$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f </dev/null >/dev/null 2>&1 || true
"$server" -k 2>/dev/null || true
"$server" -p60 </dev/null >/dev/null 2>&1 || true
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
# To a file, not through a pipe: a program the test started and that outlives it (a failed step's
# installer) must not keep the run waiting for the pipe's end. As wine-run.sh does, a program that
# wine ended before it printed anything is started once more.
rc=0
for attempt in 1 2; do
  rc=0
  "$wine" "$test" </dev/null >"$work/out" 2>&1 || rc=$?
  cat "$work/out"
  if [ "$rc" -eq 0 ] || [ -s "$work/out" ]; then
    break
  fi
  echo "installer-test: wine ended the test with code $rc before it printed anything (start $attempt of 2)" >&2
done
"$server" -k 2>/dev/null || true
if [ -n "$xvfb" ]; then
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  for f in "$shots"/*.bmp; do
    [ -f "$f" ] && convert "$f" "${f%.bmp}.png" && rm -f "$f"
  done
fi
exit $rc
