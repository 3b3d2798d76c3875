#!/usr/bin/env bash
# The page's browser tests: headless chromium driven by playwright-core, against a stand-in bridge.
# Screenshots land in build/page-shots/. Needs scripts/setup.sh to have run (chromium, node_modules, fonts).
set -euo pipefail
cd "$(dirname "$0")/../app/frontend"
if [ ! -d node_modules/playwright-core ]; then
  echo "page tests: node_modules missing, run scripts/setup.sh first" >&2
  exit 1
fi
exec node --test --test-concurrency=1 --test-reporter=spec tests/*.test.mjs
