#!/usr/bin/env bash
# Monitoring costs: (1) the ping and technician request rates of this build against a
# baseline build without the counters (another git ref, or a given binary), side by
# side in alternating runs; (2) how long GET /metrics takes with some 200
# route x method x status series; (3) the transfers list while 16 clients download.
# Loopback only. Prints figures; never fails on a time. See bench/README.md.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF'
usage: bench/monitoring_bench.sh [options]

  -n, --requests N   requests per measured rate case        (BENCH_REQUESTS, 20000)
  -c, --clients N    concurrent clients of the rate cases   (BENCH_CLIENTS, 50)
  -r, --rounds N     alternating pairs of runs per case    (BENCH_ROUNDS, 7)
      --base-ref REF the baseline's git ref, built in the scratch directory (BENCH_BASE_REF, main)
      --base-bin BIN the baseline's binary instead of a build (BENCH_BASE_BIN)
      --no-build     use the existing build of this tree (BENCH_BUILD_DIR or build-bench)
      --keep         keep the scratch directory
  -h, --help
EOF
}

REQUESTS="${BENCH_REQUESTS:-20000}"
CLIENTS="${BENCH_CLIENTS:-50}"
ROUNDS="${BENCH_ROUNDS:-7}"
BASE_REF="${BENCH_BASE_REF:-main}"
BASE_BIN="${BENCH_BASE_BIN:-}"
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    -n | --requests) REQUESTS="$2"; shift 2 ;;
    -c | --clients) CLIENTS="$2"; shift 2 ;;
    -r | --rounds) ROUNDS="$2"; shift 2 ;;
    --base-ref) BASE_REF="$2"; shift 2 ;;
    --base-bin) BASE_BIN="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
for v in REQUESTS CLIENTS ROUNDS; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || bench_die "$v must be a whole number, got '${!v}'"
done

bench_prepare "$BUILD" h2load curl timeout git
NEW_BIN="$BENCH_SERVER_BIN"
bench_scratch
S="$BENCH_SCRATCH"
mkdir -p "$S/out"
if [ -z "$BASE_BIN" ]; then
  mkdir -p "$S/base-src"
  git -C "$BENCH_ROOT" archive "$BASE_REF" | tar -x -C "$S/base-src" || bench_die "cannot export $BASE_REF"
  bench_log "building the baseline ($BASE_REF) in $S/base-build"
  { cmake -S "$S/base-src" -B "$S/base-build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    ninja -C "$S/base-build" ostrevaine-server; } >"$S/base-build.log" 2>&1 ||
    { tail -n 40 "$S/base-build.log" >&2; bench_die "baseline build failed"; }
  BASE_BIN="$S/base-build/ostrevaine-server"
fi
[ -x "$BASE_BIN" ] || bench_die "no baseline binary at $BASE_BIN"

# start_server BIN NAME: a fresh server with a password, a technician code and 20
# images. Sets PID, BASE, COOKIE, CODE.
start_server() {
  BENCH_SERVER_BIN="$1"
  rm -rf "$S/$2"
  bench_server_start "$S/$2" "$S/$2.log"
  PID="$BENCH_SERVER_PID"
  BASE="https://$BENCH_HOST:$BENCH_SERVER_PORT"
  curl -sSk --max-time 30 -D "$S/setup.headers" -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data '{"password":"bench password 1"}' "$BASE/api/v1/auth/setup" || bench_die "password setup failed"
  COOKIE="$(grep -o 'ostrevaine_session=[0-9a-f]*' "$S/setup.headers" | head -n1 || true)"
  CODE="$(curl -sSk --max-time 30 -b "$COOKIE" -X POST -H 'Content-Type: application/json' --data '{"name":"bench"}' \
    "$BASE/api/v1/techs" | grep -o 'VSQ-[A-Z0-9]*-[A-Z0-9]*' | head -n1 || true)"
  [ -n "$CODE" ] || bench_die "no access code issued"
  for ((i = 1; i <= 20; i++)); do
    head -c 4096 /dev/urandom | curl -sSk --max-time 30 -o /dev/null -H "Authorization: Bearer $CODE" \
      -X POST --data-binary @- "$BASE/api/v1/images?name=image-$i" || bench_die "upload $i failed"
  done
}

CLK_TCK="$(getconf CLK_TCK)"
# rate URL PID PROTO PATH [HEADER]: "req/s server-CPU-µs-per-request" of one h2load run
# after a short warm-up.
rate() {
  local args=() out="$S/out/rate.txt" c0 c1 rps
  [ "$3" = h1 ] && args+=(--h1)
  [ -n "${5:-}" ] && args+=(-H "$5")
  timeout -k 5 120 h2load "${args[@]}" -n "$CLIENTS" -c "$CLIENTS" "$1$4" >/dev/null 2>&1 || true
  c0="$(bench_cpu_ticks "$2")"
  timeout -k 5 120 h2load "${args[@]}" -n "$REQUESTS" -c "$CLIENTS" "$1$4" >"$out" 2>&1 || true
  c1="$(bench_cpu_ticks "$2")"
  rps="$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) { print $i; exit } }' "$out")"
  awk -v r="${rps:-0}" -v a="$c0" -v b="$c1" -v t="$CLK_TCK" -v n="$REQUESTS" \
    'BEGIN { printf "%s\t%.1f\n", r, (b - a) / t / n * 1e6 }'
}

# --- 1. request rates: both servers up, runs alternating case by case -------------------------

# Other work on a shared machine moves the figures by far more than the counters could:
# the two servers run side by side and each case alternates between them ROUNDS times,
# so that a change of load hits both; the median of the per-pair ratios is the figure.
start_server "$BASE_BIN" data-base
B_URL="$BASE" B_CODE="$CODE" B_PID="$PID"
start_server "$NEW_BIN" data-new
N_URL="$BASE" N_CODE="$CODE" N_PID="$PID"
RATES="$S/rates.tsv"
: >"$RATES"
for c in ping-h1 ping-h2 tech-h1 tech-h2; do
  proto="${c#*-}"
  for ((round = 1; round <= ROUNDS; round++)); do
    if [ "${c%%-*}" = ping ]; then
      b="$(rate "$B_URL" "$B_PID" "$proto" /api/v1/ping)"
      n="$(rate "$N_URL" "$N_PID" "$proto" /api/v1/ping)"
    else
      b="$(rate "$B_URL" "$B_PID" "$proto" /api/v1/images "Authorization: Bearer $B_CODE")"
      n="$(rate "$N_URL" "$N_PID" "$proto" /api/v1/images "Authorization: Bearer $N_CODE")"
    fi
    printf '%s\t%s\t%s\t%s\n' "$c" "$round" "$b" "$n" >>"$RATES"
  done
  bench_log "$c done"
done
bench_stop_pid "$B_PID"
bench_stop_pid "$N_PID"

echo
echo "Request rates, counters off (baseline $BASE_REF) and on (this build), side by side: $REQUESTS requests," \
  "$CLIENTS clients, $ROUNDS alternating pairs per case; $(nproc) CPUs shared with h2load and other work;" \
  "load before: $LOAD_BEFORE"
echo "(medians over the pairs; CPU: server CPU time per request, less moved by other load than req/s)"
printf '%-9s %-11s %-11s %-9s %-12s %-12s %-9s %s\n' case "base req/s" "this req/s" "ratio" "base CPU µs" "this CPU µs" "ratio" \
  "req/s ratios of the pairs (this/base)"
awk -F'\t' '
  { k = $1; n[k]++; b[k, n[k]] = $3; t[k, n[k]] = $5; r[k, n[k]] = $3 > 0 ? $5 / $3 : 0
    bc[k, n[k]] = $4; tc[k, n[k]] = $6; rc[k, n[k]] = $4 > 0 ? $6 / $4 : 0
    if (!(k in seen)) { seen[k]; order[++m] = k } }
  function median(a, k, cnt,   i, j, v, tmp) {
    for (i = 1; i <= cnt; i++) v[i] = a[k, i]
    for (i = 1; i <= cnt; i++) for (j = i + 1; j <= cnt; j++) if (v[j] < v[i]) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
    return cnt % 2 ? v[(cnt + 1) / 2] : (v[cnt / 2] + v[cnt / 2 + 1]) / 2
  }
  END {
    for (o = 1; o <= m; o++) {
      k = order[o]; all = ""
      for (i = 1; i <= n[k]; i++) all = all sprintf("%.3f ", r[k, i])
      printf "%-9s %-11.0f %-11.0f %-9.3f %-12.1f %-12.1f %-9.3f %s\n", k, median(b, k, n[k]), median(t, k, n[k]),
        median(r, k, n[k]), median(bc, k, n[k]), median(tc, k, n[k]), median(rc, k, n[k]), all
    }
  }' "$RATES"

# --- 2. /metrics with some 200 series -------------------------------------------------------

start_server "$NEW_BIN" data-metrics
TOKEN="$(curl -sSk --max-time 30 -b "$COOKIE" -X POST -H 'Content-Type: application/json' --data '{"name":"bench"}' \
  "$BASE/api/v1/monitoring/tokens" | grep -o '"code":"VSM[-A-Z0-9]*"' | cut -d'"' -f4 || true)"
[ -n "$TOKEN" ] || bench_die "no monitoring token issued"
PATHS=(ping auth whoami techs techs/x images categories images/x/file images/x images/x/service captures
  captures/x/complete captures/x drivers drivers/match drivers/x/file drivers/x profiles profiles/x profiles/x/nextseq
  storage backup events events.csv machines logs health transfers jobs monitoring/tokens monitoring/tokens/x)
# One request of each method, path and credential: the series the route table can hold.
for m in GET HEAD POST DELETE PUT; do
  for p in "${PATHS[@]}"; do
    for body in "" "{}" "x"; do
      [ "$m" = POST ] || [ -z "$body" ] || continue
      printf '%s\t%s\t%s\t%s\n' "$m" "$p" "-" "$body" "$m" "$p" "Authorization: Bearer $CODE" "$body" \
        "$m" "$p" "Cookie: $COOKIE" "$body"
    done
  done
done >"$S/calls.tsv"
export BASE
# shellcheck disable=SC2016
xargs -P 8 -d '\n' -n 1 bash -c 'IFS=$'"'"'\t'"'"' read -r m p who body <<<"$1"
  a=(-sk --max-time 30 -o /dev/null -X "$m"); [ "$m" = HEAD ] && a=(-sk --max-time 30 -o /dev/null -I)
  [ "$who" != - ] && a+=(-H "$who")
  [ "$body" = "{}" ] && a+=(-H "Content-Type: application/json" --data "$body")
  [ "$body" = x ] && a+=(-H "Content-Type: text/plain" --data "$body")
  curl "${a[@]}" "$BASE/api/v1/$p" || true' _ <"$S/calls.tsv"
M="$S/metrics.txt"
curl -sSk --max-time 30 -H "Authorization: Bearer $TOKEN" "$BASE/metrics" >"$M"
SERIES="$(grep -c '^tarrow_http_requests_total{' "$M" || true)"
ALL="$(grep -vc '^#' "$M" || true)"
LOG="$S/out/metrics.log"
timeout -k 5 120 h2load -n 2000 -c 1 -H "Authorization: Bearer $TOKEN" --log-file="$LOG" "$BASE/metrics" \
  >"$S/out/metrics.txt" 2>&1 || true
echo
echo "GET /metrics with $SERIES route x method x status series ($ALL samples, $(wc -c <"$M") bytes), 2000 requests one at a time:"
awk '$2 == 200 { print $3 }' "$LOG" | sort -n | awk '
  { v[NR] = $1; s += $1 }
  function pct(p,  k) { k = int(p * NR + 0.999999); if (k < 1) k = 1; return v[k] }
  END { if (NR) printf "  %d answered; mean %.2f ms, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", NR, s / NR / 1000,
        pct(0.5) / 1000, pct(0.99) / 1000, v[NR] / 1000 }'

# --- 3. the transfers list while 16 clients download ---------------------------------------------

SIZE=$((256 << 20))
head -c "$SIZE" /dev/urandom >"$S/big.wim"
IMG="$(curl -sSk --max-time 300 -H "Authorization: Bearer $CODE" -X POST --data-binary @"$S/big.wim" \
  "$BASE/api/v1/images?name=wave-image" | grep -o '"id":"[0-9a-f]*"' | head -n1 | cut -d'"' -f4)"
rm -f "$S/big.wim"
[ -n "$IMG" ] || bench_die "the large upload failed"
CURLS=()
for ((i = 0; i < 16; i++)); do
  curl -sSk --max-time 120 --limit-rate 12M -o /dev/null -H "Authorization: Bearer $CODE" \
    "$BASE/api/v1/images/$IMG/file" &
  CURLS+=($!)
done
bench_on_exit "kill ${CURLS[*]} 2>/dev/null"
sleep 2
echo
echo "GET /api/v1/transfers while 16 clients download a 256 MiB image at 12 MiB/s each:"
for ((k = 1; k <= 5; k++)); do
  t0="$(bench_now_ns)"
  curl -sSk --max-time 30 -b "$COOKIE" "$BASE/api/v1/transfers" >"$S/transfers.json"
  t1="$(bench_now_ns)"
  python3 - "$S/transfers.json" "$SIZE" "$(((t1 - t0) / 1000))" <<'EOF'
import json, sys
ts = json.load(open(sys.argv[1]))
size, took = int(sys.argv[2]), int(sys.argv[3])
done = [t["bytes_done"] for t in ts]
rates = [t["rate_bytes_per_s"] for t in ts]
sane = all(0 < t["bytes_done"] <= t["total_bytes"] == size for t in ts)
print("  %2d listed (%s); done %.1f-%.1f MiB each; rates %.1f-%.1f MiB/s, total %.1f MiB/s; answered in %.1f ms"
      % (len(ts), "byte counts sane" if sane else "BYTE COUNTS WRONG", min(done) / 2**20, max(done) / 2**20,
         min(rates) / 2**20, max(rates) / 2**20, sum(rates) / 2**20, took / 1000))
EOF
  sleep 1
done
kill "${CURLS[@]}" 2>/dev/null || true
wait "${CURLS[@]}" 2>/dev/null || true
