#!/usr/bin/env bash
# Configures and builds the project into build/. TERVIK_WERROR=ON turns warnings into errors (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVIK_WERROR="${TERVIK_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)"
