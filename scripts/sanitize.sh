#!/usr/bin/env bash
# Runs the unit and service tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan),
# then the daemon, pipe and context tests under ThreadSanitizer (build-tsan). Only the test programs
# of those packages and what they run are built; any sanitizer report fails its test.
# TERVIK_JOBS sets the parallel jobs (all cores by default). Warnings stay warnings here: the
# sanitizers' instrumentation makes gcc see uninitialised reads in libstdc++'s own headers that are
# not there; the plain build holds the code to -Werror.
# Run as root, like the other tests: the routing tests need network namespaces. An argument
# "address" or "thread" runs only that half.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TERVIK_JOBS:-$(nproc)}
only=${1:-}
supp=$PWD/scripts/sanitize

# build <dir> <flags> <label regex>: configures a build dir with the sanitizer flags and builds the
# test programs whose names match.
build() {
  local dir=$1 flags="$2 -fno-omit-frame-pointer -g" pick=$3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVIK_TESTS=ON -DTERVIK_BENCH=OFF \
    -DTERVIK_WERROR=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
  local targets
  # The end-to-end programs stay with the plain build: they time real engines and namespaces, which
  # the sanitizers' slowdown turns into timeouts on a loaded machine.
  targets=$(ninja -C "$dir" -t targets all | sed -n "s/^\(${pick}\): phony\$/\1/p" | grep -v '_e2e_test$' || true)
  if [ -z "$targets" ]; then
    echo "$dir: no test programs match $pick" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  cmake --build "$dir" -j"$jobs" --target $targets
}

# Unit tests of the layers below the product, and the service's.
asan='tervik_\(core\|net\|ipc\|service\)_[a-z0-9_]*_test'
if [ "$only" != thread ]; then
  build build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined" "$asan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0 \
  LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan -L '^tervik_(core|net|ipc|service)_' -LE '_e2e_test$' -j"$jobs" --timeout 600 --output-on-failure
fi

# The threads that meet: the daemon's loop and tasks, the pipe's workers, contexts and their timers.
tsan='tervik_\(service_daemon[a-z0-9_]*\|ipc_pipe\|net_context\)_test'
if [ "$only" != address ]; then
  build build-tsan "-fsanitize=thread" "$tsan"
  TSAN_OPTIONS=halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$supp/tsan.supp \
    ctest --test-dir build-tsan -L '^tervik_(service_daemon.*|ipc_pipe|net_context)_test$' -LE '_e2e_test$' -j"$jobs" --timeout 600 \
      --output-on-failure
fi
