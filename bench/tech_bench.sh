#!/usr/bin/env bash
# Technician-route benchmark: the request a deploy wave of PCs makes, GET /api/v1/images
# with a Bearer access code on a library of 20 images, under h2load with many clients,
# beside GET /api/v1/ping on the same server in the same run (the transport's own rate).
# Every technician request checks the access code and stamps its last use. Prints req/s,
# latency percentiles, server CPU per request and the auth.json writes made during each
# case. Loopback only; every run is bounded in count and time. Never fails on a time.
#
#   bench/tech_bench.sh                       # 200 clients, 20000 requests per case
#   bench/tech_bench.sh -n 5000 --no-build
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF'
usage: bench/tech_bench.sh [options]

  -n, --requests N   requests per measured case  (BENCH_REQUESTS, 20000)
  -c, --clients N    concurrent connections      (BENCH_CLIENTS, 200)
      --images N     images in the library       (BENCH_IMAGES, 20)
      --timeout S    upper bound on one h2load run, s (BENCH_CASE_TIMEOUT, 120)
      --no-build     use the existing build (BENCH_BUILD_DIR or build-bench)
      --keep         keep the scratch directory
  -h, --help
EOF
}

REQUESTS="${BENCH_REQUESTS:-20000}"
CLIENTS="${BENCH_CLIENTS:-200}"
IMAGES="${BENCH_IMAGES:-20}"
CASE_TIMEOUT="${BENCH_CASE_TIMEOUT:-120}"
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    -n | --requests) REQUESTS="$2"; shift 2 ;;
    -c | --clients) CLIENTS="$2"; shift 2 ;;
    --images) IMAGES="$2"; shift 2 ;;
    --timeout) CASE_TIMEOUT="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
for v in REQUESTS CLIENTS IMAGES CASE_TIMEOUT; do
  [[ "${!v}" =~ ^[0-9]+$ ]] && ((${!v} >= 1)) || bench_die "$v must be a whole number above 0, got '${!v}'"
done

bench_prepare "$BUILD" h2load curl timeout
bench_scratch
S="$BENCH_SCRATCH"
mkdir -p "$S/data" "$S/out"
bench_server_start "$S/data" "$S/server.log"
PID="$BENCH_SERVER_PID"
BASE="https://$BENCH_HOST:$BENCH_SERVER_PORT"
bench_log "ostrevaine-server pid $PID on $BENCH_HOST:$BENCH_SERVER_PORT"

curl -sSk --max-time 30 -D "$S/setup.headers" -o /dev/null -X POST -H 'Content-Type: application/json' --data '{"password":"bench password 1"}' \
  "$BASE/api/v1/auth/setup" || bench_die "password setup failed"
COOKIE="$(grep -o 'ostrevaine_session=[0-9a-f]*' "$S/setup.headers" | head -n1)"
[ -n "$COOKIE" ] || bench_die "no session cookie from the setup"
CODE="$(curl -sSk --max-time 30 -b "$COOKIE" -X POST -H 'Content-Type: application/json' --data '{"name":"bench"}' "$BASE/api/v1/techs" |
  grep -o 'VSQ-[A-Z0-9]*-[A-Z0-9]*' | head -n1)"
[ -n "$CODE" ] || bench_die "no access code issued"
for ((i = 1; i <= IMAGES; i++)); do
  head -c 4096 /dev/urandom | curl -sSk --max-time 30 -o /dev/null -H "Authorization: Bearer $CODE" \
    -X POST --data-binary @- "$BASE/api/v1/images?name=image-$i&os=Windows%2011&category=lab" ||
    bench_die "upload $i failed"
done
LIST_BYTES="$(curl -sSk --max-time 30 -H "Authorization: Bearer $CODE" "$BASE/api/v1/images" | wc -c)"

# Writes of auth.json so far: each write renames a new file over it, so its inode changes.
AUTH_WRITES=0
watch_auth() { # samples the inode every 10 ms until the file $S/stop exists
  local last="" ino n=0
  while [ ! -e "$S/stop" ]; do
    ino="$(stat -c %i "$S/data/auth.json" 2>/dev/null || true)"
    if [ -n "$last" ] && [ "$ino" != "$last" ]; then n=$((n + 1)); fi
    last="$ino"
    sleep 0.01
  done
  echo "$n" >"$S/writes"
}

CLK_TCK="$(getconf CLK_TCK)"
RESULTS="$S/results.tsv"
: >"$RESULTS"
run_case() { # run_case NAME PROTO PATH [HEADER]
  local name="$1" proto="$2" path="$3" header="${4:-}" args=() out="$S/out/$1.txt" log="$S/out/$1.log"
  [ "$proto" = h1 ] && args+=(--h1)
  [ -n "$header" ] && args+=(-H "$header")
  bench_log "$name: $REQUESTS requests, $CLIENTS clients"
  timeout -k 5 "$CASE_TIMEOUT" h2load "${args[@]}" -n "$CLIENTS" -c "$CLIENTS" "$BASE$path" >/dev/null 2>&1 || true
  rm -f "$S/stop"
  watch_auth &
  local watcher=$! cpu0 cpu1
  cpu0="$(bench_cpu_ticks "$PID")"
  timeout -k 5 "$CASE_TIMEOUT" h2load "${args[@]}" -n "$REQUESTS" -c "$CLIENTS" --log-file="$log" "$BASE$path" \
    >"$out" 2>&1 || true
  cpu1="$(bench_cpu_ticks "$PID")"
  touch "$S/stop"
  wait "$watcher" || true
  local rps ok lat
  rps="$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) { print $i; exit } }' "$out")"
  ok="$(awk '$2 >= 200 && $2 < 300' "$log" | wc -l)"
  lat="$(awk '$2 >= 200 && $2 < 300 { print $3 }' "$log" | sort -n | awk '
    { v[NR] = $1 }
    function pct(p,  k) { k = int(p * NR + 0.999999); if (k < 1) k = 1; return v[k] }
    END { if (NR == 0) print "- - -"; else printf "%.1f %.1f %.1f\n", pct(0.5) / 1000, pct(0.99) / 1000, v[NR] / 1000 }')"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${rps:-0}" "$ok" "$(tr ' ' '\t' <<<"$lat")" \
    "$(awk -v a="$cpu0" -v b="$cpu1" -v t="$CLK_TCK" -v n="$ok" 'BEGIN { if (n > 0) printf "%.0f", (b - a) / t / n * 1e6; else print "-" }')	$(cat "$S/writes")" >>"$RESULTS"
}

START=$SECONDS
for proto in h1 h2; do
  run_case "ping-$proto" "$proto" /api/v1/ping
  run_case "images-bearer-$proto" "$proto" /api/v1/images "Authorization: Bearer $CODE"
done
ELAPSED=$((SECONDS - START))

echo
echo "Technician route beside ping: $REQUESTS requests per case, $CLIENTS clients, $IMAGES images" \
  "($LIST_BYTES reply bytes); $(nproc) CPUs shared by server and h2load; ${ELAPSED}s of load"
echo "load average before the run: $LOAD_BEFORE (other work on the machine skews the figures)"
printf '%-20s %10s %8s %9s %9s %9s %11s %12s\n' case req/s 2xx "p50 ms" "p99 ms" "max ms" "cpu us/req" "auth writes"
while IFS=$'\t' read -r name rps ok p50 p99 max cpu writes; do
  printf '%-20s %10s %8s %9s %9s %9s %11s %12s\n' "$name" "$rps" "$ok" "$p50" "$p99" "$max" "$cpu" "$writes"
done <"$RESULTS"
awk -F'\t' '{ r[$1] = $2 } END {
  for (p in r) if (p ~ /^images/) { q = p; sub(/images-bearer/, "ping", q); if (r[q] > 0) printf "%s / %s: %.2f\n", p, q, r[p] / r[q] } }' "$RESULTS"
bench_server_stop
