#!/usr/bin/env bash
# Checks that every tracked C++ file is laid out as .clang-format says; lists the ones that are not
# and fails. With --fix it rewrites them in place instead. CLANG_FORMAT names the program
# (clang-format-14 by default, the one scripts/setup.sh installs: another version lays out some
# lines differently).
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$fmt" >/dev/null; then
  echo "format check: $fmt not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n 16 "$fmt" -i --style=file
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  if ! "$fmt" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  printf '%s\n' "${bad[@]}"
  echo "format check: ${#bad[@]} of ${#files[@]} files differ from .clang-format (scripts/format-check.sh --fix)" >&2
  exit 1
fi
echo "format check: ${#files[@]} files as .clang-format says"
