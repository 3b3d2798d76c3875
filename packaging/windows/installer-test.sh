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
# As windows-test.sh does: the prefix made, then wine started afresh with its server and background
# programs detached from the test's output. The restart matters: right after its creation a prefix
# runs a second service manager beside the first for a while, and services started then lose their
# dispatcher's connection to the wrong one.
"$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
"$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f </dev/null >/dev/null 2>&1 || true
"$server" -k 2>/dev/null || true
"$server" -p60 </dev/null >/dev/null 2>&1 || true
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
bash "$(dirname "$0")/../../scripts/wine-run.sh" "$wine" "$test"
