#!/usr/bin/env bash
# Builds the server and runs it in the console with its defaults (state in ./data,
# HTTPS on :8967). Any arguments are passed on as run flags, e.g. -addr 127.0.0.1:9443.
# Installs only what building and running need; the test tools come with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARROW_TESTS=OFF >/dev/null
cmake --build build --target ostrevaine-server
exec ./build/ostrevaine-server "$@"
