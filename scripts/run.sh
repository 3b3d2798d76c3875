#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service in the foreground (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/client/service/tervik-service debug
