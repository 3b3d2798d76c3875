#!/usr/bin/env bash
# Cross-builds the service and its installer for Windows (mingw-w64, static; makensis) into
# build-win/ and runs their tests under wine. The dependencies come from scripts/mingw-deps.sh
# (cached outside the clone).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
prefix="$(bash scripts/mingw-deps.sh)"
echo "windows-test: dependencies in $prefix ($((SECONDS - start)) s)"

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DTERVIK_WIN_PREFIX="$prefix" -DTERVIK_BENCH=OFF -DTERVIK_FUZZ=OFF -DTERVIK_WERROR="${TERVIK_WERROR:-OFF}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"${TERVIK_WIN_JOBS:-$(nproc)}"
echo "windows-test: built ($((SECONDS - start)) s)"

# A fresh wine prefix each run, reporting Windows 10; no display but for the window's tests (below).
export WINEPREFIX="$PWD/build-win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server="$(command -v wineserver)"
rm -rf "$WINEPREFIX"
"$wine" wineboot -i </dev/null >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f </dev/null >/dev/null 2>&1
# The server and wine's own background programs start with their output detached: otherwise they
# inherit a test's captured output and ctest waits for them to let go of it.
"$server" -k 2>/dev/null || true
"$server" -p60 </dev/null >/dev/null 2>&1
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
stop_wine() { "$server" -k 2>/dev/null || true; }
trap stop_wine EXIT

rc=0
ctest --test-dir build-win --output-on-failure -j"${TERVIK_WIN_CTEST_JOBS:-4}" --timeout 300 -LE window-win || rc=$?
stop_wine

# The window's tests (label window-win) need a display. The first wine program of a session decides
# whether its desktop has one, so wine starts again on a private Xvfb of this run's own; the other
# tests ran without it, so that nothing of theirs can wait on a message box nobody clicks.
xvfb_pid=""
stop_display() {
  stop_wine
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap stop_display EXIT
if command -v Xvfb >/dev/null; then
  dfile="$(mktemp)"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dfile" </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$dfile" ] && break; sleep 0.1; done
  display="$(head -n1 "$dfile")"
  rm -f "$dfile"
  # With a display, a crash would wait on wine's dialog.
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
  "$server" -k 2>/dev/null || true
  export DISPLAY=":$display"
  "$server" -p60 </dev/null >/dev/null 2>&1
  "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
  ctest --test-dir build-win --output-on-failure -j"${TERVIK_WIN_CTEST_JOBS:-4}" --timeout 300 -L window-win || rc=$?
  unset DISPLAY
else
  echo "windows-test: no Xvfb, so the window's tests did not run" >&2
  rc=1
fi
stop_display
trap - EXIT
for exe in build-win/client/service/tervik-service.exe build-win/app/tervik.exe; do
  [ -f "$exe" ] || continue
  # The build keeps its debug information; what ships is stripped.
  stripped="$(mktemp)"
  x86_64-w64-mingw32-strip -o "$stripped" "$exe"
  echo "windows-test: $(basename "$exe") $(stat -c %s "$stripped") bytes stripped, $(stat -c %s "$exe") with debug information"
  bash scripts/hardening-check.sh "$exe" || rc=1
  rm -f "$stripped"
done
# The installer is part of the build (makensis, from scripts/setup.sh); its test ran in the suite.
if [ -f build-win/tervik-setup.exe ]; then
  echo "windows-test: tervik-setup.exe $(stat -c %s build-win/tervik-setup.exe) bytes"
else
  echo "windows-test: tervik-setup.exe was not built (no makensis?)" >&2
  rc=1
fi
echo "windows-test: done in $((SECONDS - start)) s"
exit $rc
