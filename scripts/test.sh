#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, checks the lock annotations under clang
# and the functions' size, runs every test (the Windows cross-build's under wine among them), the
# unit, service and thread tests again under the sanitizers, then every fuzz target for a bounded time.
# Run as root: the routing tests need network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
export TERVIK_WERROR=ON
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/format-check.sh
bash scripts/tsa.sh
bash scripts/function-size.sh
ctest --test-dir build --output-on-failure -j2 --timeout 600
bash scripts/sanitize.sh
bash scripts/package-test.sh
bash scripts/page-test.sh
bash scripts/windows-test.sh
bash scripts/fuzz.sh "${TERVIK_FUZZ_SECONDS:-45}"
