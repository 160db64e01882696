#!/usr/bin/env bash
# The web console with a large library, in headless Chromium against the real server:
# page size, navigation to the drawn dashboard, and the cost of one refresh.
# Usage: bench/console_bench.sh [images=1000] [packs=200] [profiles=200] [events=100] [rounds=7]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target ostrevaine-server >/dev/null
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
TARROW_SERVER_BIN="$PWD/build/ostrevaine-server" exec node bench/console_bench.js \
  "${1:-1000}" "${2:-200}" "${3:-200}" "${4:-100}" "${5:-7}"
