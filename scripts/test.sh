#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, end-to-end tests against the real
# binary over HTTPS and the console's browser tests; then the same tests in sanitized
# builds (scripts/sanitize.sh); then the Windows cross-build of the modules ported so far,
# with their unit tests under wine. Prints the time of each phase at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/phases.sh
phase "install packages" bash scripts/install-deps.sh --test
phase "build (Release)" bash scripts/build.sh
phase "unit, end-to-end and browser tests" bash -c 'cd build && ctest --output-on-failure --timeout 600 -j "$(nproc)"'
bash scripts/sanitize.sh
bash scripts/build-windows.sh --ported
bash scripts/test-windows.sh -L windows_required
