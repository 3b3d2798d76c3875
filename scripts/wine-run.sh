#!/usr/bin/env bash
# Runs one Windows test program under wine for ctest: wine-run.sh WINE PROGRAM ARGS...
#
# Now and then wine ends a program before the program has run a line of its own: no output at all
# and a failing code. Such a program is started once more; a second such end is reported as a start
# failure (code 97), apart from failing tests. A program that printed anything ran: its code and
# output stand as they are, and it is never started again.
set -u
export WINEDEBUG="${WINEDEBUG:--all}"
wine="$1"
shift
out="$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")"
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$wine" "$@" </dev/null 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 0 ] || [ -s "$out" ]; then
    exit "$rc"
  fi
  echo "wine-run: $(basename "$1") ended with code $rc before printing anything (start $attempt of 2)" >&2
done
echo "wine-run: start failure: wine did not start $(basename "$1") twice in a row" >&2
exit 97
