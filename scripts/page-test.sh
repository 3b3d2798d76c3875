#!/usr/bin/env bash
# The page's browser tests: headless chromium driven by playwright-core, against a stand-in bridge.
# Screenshots land in build/page-shots/. Needs scripts/setup.sh to have run (chromium, node_modules, fonts).
set -euo pipefail
cd "$(dirname "$0")/../app/frontend"
if [ ! -d node_modules/playwright-core ]; then
  echo "page tests: node_modules missing, run scripts/setup.sh first" >&2
  exit 1
fi
# A test that never settles fails after two minutes, and the whole run is cut off after ten, so a
# stuck browser can never hold CI until its own limit.
exec timeout --kill-after=10 600 node --test --test-concurrency=1 --test-timeout=120000 --test-reporter=spec tests/*.test.mjs
