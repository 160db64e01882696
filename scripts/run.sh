#!/usr/bin/env bash
# Builds the server and runs it in the console with its defaults (state in ./data,
# HTTPS on :8967). Any arguments are passed on as run flags, e.g. -addr 127.0.0.1:9443.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target ostrevaine-server
exec ./build/ostrevaine-server "$@"
