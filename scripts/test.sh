#!/usr/bin/env bash
# Installs what is needed, builds, runs every test, then every fuzz target for a bounded time.
# Run as root: the routing tests need network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j2 --timeout 600
bash scripts/page-test.sh
bash scripts/fuzz.sh "${TERVIK_FUZZ_SECONDS:-60}"
