#!/usr/bin/env bash
# Runs the console's browser tests: installs the pinned test tools (npm ci) and drives
# the real server binary through headless Chromium, one test file at a time.
# Usage: run.sh [path of ostrevaine-server] [test files...]
set -euo pipefail
cd "$(dirname "$0")"
export TARROW_SERVER_BIN="$(realpath "${1:-../../build/ostrevaine-server}")"
shift || true
for tool in node npm "${CHROMIUM:-/usr/bin/chromium}"; do
  command -v "$tool" >/dev/null || { echo "browser tests need $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
npm ci --no-audit --no-fund --loglevel=error
if [ $# -eq 0 ]; then set -- *.test.js; fi
# One file at a time, each in a node of its own (node 18's test runner has no
# concurrency option).
status=0
for f in "$@"; do
  node --test "$f" || status=1
done
exit "$status"
