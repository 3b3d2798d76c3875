#!/usr/bin/env bash
# ico.sh PNG OUT: a one-image ICO file around a 64x64 PNG (the header and one directory entry, then
# the PNG unchanged at offset 22), for the program's icon resource.
set -euo pipefail
png="$1"
out="$2"
n=$(stat -c %s "$png")
le32() { printf "\\\\x%02x\\\\x%02x\\\\x%02x\\\\x%02x" $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
{
  printf '\x00\x00\x01\x00\x01\x00'
  printf '\x40\x40\x00\x00\x01\x00\x20\x00'
  printf "$(le32 "$n")"
  printf '\x16\x00\x00\x00'
  cat "$png"
} >"$out.tmp"
mv "$out.tmp" "$out"
