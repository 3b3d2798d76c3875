#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan, and runs each for N seconds (default 60).
# Fails on the first crash, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DTERVIK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVIK_WERROR="${TERVIK_WERROR:-OFF}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$(nproc)"
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=$(mktemp -d)
  for seeds in client/*/fuzz/"$name"; do
    cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  done
  # A dictionary beside the seeds (client/<package>/fuzz/<target>.dict) gives the fuzzer whole
  # tokens, such as runs of brackets and the records' keys, that it would take long to guess.
  dict=()
  for d in client/*/fuzz/"$name".dict; do
    dict=(-dict="$d")
  done
  echo "== $name for ${secs}s"
  if ! "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${dict[@]}" -artifact_prefix="build-fuzz/$name-" "$work" >"build-fuzz/$name.log" 2>&1; then
    tail -n 60 "build-fuzz/$name.log"
    rm -rf "$work"
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "build-fuzz/$name.log" || true
  rm -rf "$work"
done
