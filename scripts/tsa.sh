#!/usr/bin/env bash
# Builds the libraries and programs with clang's thread-safety analysis; any lock annotation that
# the code breaks (a guarded field touched without its lock, a lock taken twice) fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVIK_TSA=ON \
  -DTERVIK_TESTS=OFF -DTERVIK_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-tsa -j"$(nproc)"
