#!/usr/bin/env bash
# Builds the libraries, programs and tests with clang's thread-safety analysis; any lock annotation
# that the code breaks (a guarded field touched without its lock, a lock taken twice) fails the
# build. TERVIK_JOBS sets the parallel jobs (8 by default, the machine is shared); TERVIK_WERROR=ON
# makes clang's other warnings errors too.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVIK_TSA=ON \
  -DTERVIK_TESTS=ON -DTERVIK_BENCH=ON -DTERVIK_WERROR="${TERVIK_WERROR:-OFF}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-tsa -j"${TERVIK_JOBS:-8}"

# The check itself must bite: a guarded field read without its lock has to fail to compile.
if clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I. -x c++ - \
    2>/dev/null <<'CPP'
#include "client/net/sync.h"
struct Box {
  tervik::net::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  int read() { return n; }
};
CPP
then
  echo "thread-safety analysis did not reject an unguarded read" >&2
  exit 1
fi
echo "thread-safety analysis: clean, and it rejects an unguarded read"
