#!/usr/bin/env bash
# Checks that built programs carry the hardening of release builds. Linux ELF (readelf): position
# independent, full RELRO (a GNU_RELRO segment and immediate binding), the stack protector and
# fortified libc calls in use. Windows PE (mingw objdump and nm): ASLR with high entropy, NX, and the
# stack protector linked in. Prints one line per fault; exits 1 when there is any.
set -euo pipefail
fail=0
bad() {
  echo "hardening: $*" >&2
  fail=1
}
for f in "$@"; do
  [ -f "$f" ] || { bad "$f is missing"; continue; }
  case "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" in
  7f454c46)
    header=$(readelf -h "$f")
    grep -qE 'Type: +DYN' <<<"$header" || bad "$f is not position independent"
    readelf -lW "$f" | grep -q GNU_RELRO || bad "$f has no RELRO segment"
    dynamic=$(readelf -dW "$f")
    grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || bad "$f does not bind at once (partial RELRO)"
    syms=$(readelf --dyn-syms -W "$f")
    grep -q '__stack_chk_fail' <<<"$syms" || bad "$f has no stack protector"
    grep -qE ' __[a-z0-9_]+_chk(@|$)' <<<"$syms" || bad "$f calls no fortified libc function"
    ;;
  4d5a*)
    dll=$(x86_64-w64-mingw32-objdump -p "$f" | sed -n '/^DllCharacteristics/,/^[A-Z]/p')
    for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
      grep -q "$flag" <<<"$dll" || bad "$f lacks $flag"
    done
    # mingw's protector: the guard and its failure routine, linked in statically.
    syms=$(x86_64-w64-mingw32-nm "$f" 2>/dev/null || true)
    grep -qE '__stack_chk_(fail|guard)' <<<"$syms" || bad "$f has no stack protector"
    ;;
  *) bad "$f is neither ELF nor PE" ;;
  esac
done
exit $fail
