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
  -DTERVIK_WIN_PREFIX="$prefix" -DTERVIK_BENCH=OFF -DTERVIK_FUZZ=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"${TERVIK_WIN_JOBS:-$(nproc)}"
echo "windows-test: built ($((SECONDS - start)) s)"

# A fresh wine prefix each run, reporting Windows 10; no display needed.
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
ctest --test-dir build-win --output-on-failure -j"${TERVIK_WIN_CTEST_JOBS:-4}" --timeout 300 || rc=$?
stop_wine
trap - EXIT
exe=build-win/client/service/tervik-service.exe
if [ -f "$exe" ]; then
  # The build keeps its debug information; what ships is stripped.
  stripped="$(mktemp)"
  x86_64-w64-mingw32-strip -o "$stripped" "$exe"
  echo "windows-test: tervik-service.exe $(stat -c %s "$stripped") bytes stripped, $(stat -c %s "$exe") with debug information"
  bash scripts/hardening-check.sh "$exe" || rc=1
  rm -f "$stripped"
fi
# The installer is part of the build (makensis, from scripts/setup.sh); its test ran in the suite.
if [ -f build-win/tervik-setup.exe ]; then
  echo "windows-test: tervik-setup.exe $(stat -c %s build-win/tervik-setup.exe) bytes"
else
  echo "windows-test: tervik-setup.exe was not built (no makensis?)" >&2
  rc=1
fi
echo "windows-test: done in $((SECONDS - start)) s"
exit $rc
