#!/usr/bin/env bash
# Builds everything and runs every test: unit tests and end-to-end tests against the
# real binary over HTTPS; then the same tests in sanitized builds (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
(cd build && ctest --output-on-failure --timeout 600 -j "$(nproc)")
bash scripts/sanitize.sh
