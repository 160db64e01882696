#!/usr/bin/env bash
# Adversarial benchmark: every hostile-client case against the real server binary (see
# abuse.py), then the ping rate under load with h2load at 200 and 1,000 connections.
# Loopback only. Prints figures; never fails on a time. See bench/README.md.
#
#   bench/abuse/run.sh [--seconds S] [--after S] [--cases a,b] [--load-seconds S] [--no-build]
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

SECONDS_PER_CASE=20
AFTER=60
CASES=""
LOAD_SECONDS=60
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_PER_CASE="$2"; shift 2 ;;
    --after) AFTER="$2"; shift 2 ;;
    --cases) CASES="$2"; shift 2 ;;
    --load-seconds) LOAD_SECONDS="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    *) bench_die "unknown option $1" ;;
  esac
done

bench_install_deps
ulimit -n "$(ulimit -Hn)"
if [ "$BUILD" = 1 ]; then bench_build_server; else BENCH_SERVER_BIN="${BENCH_BUILD_DIR:-$BENCH_ROOT/build}/ostrevaine-server"; fi


args=(--bin "$BENCH_SERVER_BIN" --seconds "$SECONDS_PER_CASE" --after "$AFTER")
[ -n "$CASES" ] && args+=(--cases "$CASES")
/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/abuse.py" "${args[@]}"

if [ "$LOAD_SECONDS" != 0 ]; then
  bench_scratch
  bench_server_start "$BENCH_SCRATCH/data" "$BENCH_SCRATCH/server.log"
  for c in 200 1000; do
    for proto in h1 h2; do
      flags=()
      [ "$proto" = h1 ] && flags+=(--h1)
      out="$(h2load "${flags[@]}" -c "$c" -m 1 -D "$LOAD_SECONDS" -t 2 \
        "https://$BENCH_HOST:$BENCH_SERVER_PORT/api/v1/ping" 2>&1 || true)"
      printf 'ping load %-4s %5d connections, %ss: %s | %s\n' "$proto" "$c" "$LOAD_SECONDS" \
        "$(grep -E '^finished in' <<<"$out")" "$(grep -E '^requests:' <<<"$out")"
    done
  done
fi
