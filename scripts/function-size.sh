#!/usr/bin/env bash
# Keeps functions short: clang-tidy's readability-function-size over every source file the Linux
# build compiles, tests, test helpers, benchmarks and fuzz targets aside. A function of more lines
# than the threshold fails the run; a function that is a table (one row per entry) says so with
# NOLINT(readability-function-size) and the reason. Windows-only files are not compiled here.
# TERVIK_JOBS sets the parallel jobs (8 by default, the machine is shared).
set -euo pipefail
cd "$(dirname "$0")/.."
limit="${TERVIK_FUNCTION_LINES:-80}"
command -v clang-tidy >/dev/null || { echo "clang-tidy is missing (scripts/setup.sh installs it)" >&2; exit 1; }

# Configured only: clang-tidy needs the compile commands, not the objects.
cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVIK_TESTS=OFF \
  -DTERVIK_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

root="$PWD"
mapfile -t files < <(python3 - "$root" <<'PY'
import json, os, re, sys
root = sys.argv[1]
skip = re.compile(r'(_test|_testutil)\.cpp$|/(bench|fuzz)_[^/]*\.cpp$|/fuzz/')
for entry in json.load(open(os.path.join(root, 'build-tidy/compile_commands.json'))):
    f = os.path.normpath(os.path.join(entry['directory'], entry['file']))
    # Generated sources (embedded page files) live in the build tree.
    if not f.startswith(root + '/') or f.startswith(root + '/build') or skip.search(f):
        continue
    print(f)
PY
)
echo "function size: ${#files[@]} files, at most ${limit} lines a function"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
printf '%s\n' "${files[@]}" | xargs -P"${TERVIK_JOBS:-8}" -n4 clang-tidy -p build-tidy --quiet \
  --checks='-*,readability-function-size' --warnings-as-errors='readability-function-size' \
  --config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: ${limit}}]}" \
  >"$out" 2>/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  grep -E "error:|note: [0-9]+ lines" "$out" | sed "s|$root/||" >&2 || cat "$out" >&2
  echo "function size: functions over ${limit} lines (split them along their seams)" >&2
  exit 1
fi
echo "function size: clean"
