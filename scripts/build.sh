#!/usr/bin/env bash
# Installs what the build and the tests need, then configures and builds everything
# (the program, the tests) into build/. Arguments go to cmake --build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARROW_TESTS=ON >/dev/null
cmake --build build "$@"
