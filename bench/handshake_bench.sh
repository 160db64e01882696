#!/usr/bin/env bash
# TLS handshake benchmark: new TLS connections per second and per server CPU-second,
# ostrevaine-server side by side with a private nginx on the same certificate and the
# same TLS suite, in the same run. The clients are parallel `openssl s_time -new`: each
# connection is a full handshake (no session reuse) and is closed without a request.
# Loopback only. Prints figures; never fails on a time. See bench/README.md.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF_USAGE'
usage: bench/handshake_bench.sh [options]

  -t, --time S       seconds of handshakes per measured case   (BENCH_SECONDS, 10)
  -p, --parallel N   s_time clients at once                    (BENCH_PARALLEL, 8)
  -r, --rounds N     rounds, each server once per round        (BENCH_ROUNDS, 2)
      --servers LIST comma list of tarrow, nginx               (BENCH_SERVERS, tarrow,nginx)
      --no-build     use the existing build (BENCH_BUILD_DIR or build-bench)
      --keep         keep the scratch directory (logs, configs, s_time output)
  -h, --help
EOF_USAGE
}

SECONDS_PER_CASE="${BENCH_SECONDS:-10}"
PARALLEL="${BENCH_PARALLEL:-8}"
ROUNDS="${BENCH_ROUNDS:-2}"
SERVERS="${BENCH_SERVERS:-tarrow,nginx}"
BUILD=1

while [ $# -gt 0 ]; do
  case "$1" in
    -t | --time) SECONDS_PER_CASE="$2"; shift 2 ;;
    -p | --parallel) PARALLEL="$2"; shift 2 ;;
    -r | --rounds) ROUNDS="$2"; shift 2 ;;
    --servers) SERVERS="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
for v in SECONDS_PER_CASE PARALLEL ROUNDS; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || bench_die "$v must be a whole number above 0, got '${!v}'"
done
IFS=, read -r -a SERVER_LIST <<<"$SERVERS"
for s in "${SERVER_LIST[@]}"; do
  case "$s" in tarrow | nginx) ;; *) bench_die "unknown server '$s'" ;; esac
done

# --- set up ------------------------------------------------------------------------------

bench_prepare "$BUILD" nginx openssl timeout
bench_scratch
S="$BENCH_SCRATCH"
mkdir -p "$S/tarrow-data" "$S/nginx" "$S/out"

# The server always runs: it makes the certificate nginx uses.
bench_server_start "$S/tarrow-data" "$S/tarrow.log"
TARROW_PID="$BENCH_SERVER_PID"
TARROW_PORT="$BENCH_SERVER_PORT"
bench_log "ostrevaine-server pid $TARROW_PID on $BENCH_HOST:$TARROW_PORT"
SUITE="$(bench_tls_suite "$TARROW_PORT")"
[ -n "$SUITE" ] || bench_log "warning: could not tell the server's TLS suite"

NGINX_PID=""
NGINX_PORT=""
if [[ ",$SERVERS," == *,nginx,* ]]; then
  cat >"$S/nginx-server.conf" <<EOF_CONF
    ssl_certificate $S/tarrow-data/cert.pem;
    ssl_certificate_key $S/tarrow-data/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    $(bench_nginx_suite_conf "$SUITE")
    location / { return 204; }
EOF_CONF
  bench_nginx_start "$S/nginx" "$S/nginx-server.conf"
  NGINX_PID="$BENCH_NGINX_PID"
  NGINX_PORT="$BENCH_NGINX_PORT"
  bench_log "nginx master pid $NGINX_PID on $BENCH_HOST:$NGINX_PORT (workers: $(bench_children "$NGINX_PID" | wc -l))"
  NGINX_SUITE="$(bench_tls_suite "$NGINX_PORT")"
  [ "$NGINX_SUITE" = "$SUITE" ] || bench_log "warning: nginx picks $NGINX_SUITE, the server $SUITE"
fi

# --- measure -----------------------------------------------------------------------------

CLK_TCK="$(getconf CLK_TCK)"
RESULTS="$S/results.tsv" # server round connections seconds server_ticks other%
: >"$RESULTS"
CLIENT_PIDS=()
# shellcheck disable=SC2016  # expanded when the clean-up runs
bench_on_exit 'for p in "${CLIENT_PIDS[@]}"; do kill "$p" 2>/dev/null; done'

# run_case SERVER ROUND: PARALLEL clients handshake for SECONDS_PER_CASE seconds.
run_case() {
  local server="$1" round="$2" port pid i cpu0 cpu1 mach0 mach1 self0 self1 t0 t1
  if [ "$server" = tarrow ]; then port="$TARROW_PORT"; pid="$TARROW_PID"; else port="$NGINX_PORT"; pid="$NGINX_PID"; fi
  kill -0 "$pid" 2>/dev/null || bench_die "$server (pid $pid) is gone; see $S"
  bench_log "$server round $round: $PARALLEL clients, ${SECONDS_PER_CASE}s"
  cpu0="$(bench_cpu_tree_ticks "$pid")"
  mach0="$(bench_machine_ticks)"
  bench_self_ticks; self0="$BENCH_SELF_TICKS"
  t0="$(bench_now_ns)"
  CLIENT_PIDS=()
  for ((i = 0; i < PARALLEL; i++)); do
    timeout -k 5 "$((SECONDS_PER_CASE + 30))" openssl s_time -connect "$BENCH_HOST:$port" -new \
      -time "$SECONDS_PER_CASE" >"$S/out/$server-$round-$i.txt" 2>&1 &
    CLIENT_PIDS+=($!)
  done
  for p in "${CLIENT_PIDS[@]}"; do wait "$p" || true; done
  CLIENT_PIDS=()
  t1="$(bench_now_ns)"
  bench_self_ticks; self1="$BENCH_SELF_TICKS"
  mach1="$(bench_machine_ticks)"
  cpu1="$(bench_cpu_tree_ticks "$pid")"
  local conns
  conns="$(cat "$S/out/$server-$round-"*.txt | awk '/connections in .* real seconds/ { n += $1 } END { print n + 0 }')"
  local other
  other="$(awk -v m0="$mach0" -v m1="$mach1" -v s0="$self0" -v s1="$self1" -v a="$cpu0" -v b="$cpu1" '
    BEGIN { split(m0, x, " "); split(m1, y, " "); total = y[2] - x[2]
      o = (y[1] - x[1]) - (b - a) - (s1 - s0)
      if (total <= 0) print "-"; else printf "%.0f", (o < 0 ? 0 : o) * 100 / total }')"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$round" "$conns" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')" "$((cpu1 - cpu0))" "$other" >>"$RESULTS"
}

START=$SECONDS
for ((round = 1; round <= ROUNDS; round++)); do
  for server in "${SERVER_LIST[@]}"; do run_case "$server" "$round"; done
done
ELAPSED=$((SECONDS - START))

# --- report ------------------------------------------------------------------------------

echo
echo "TLS handshakes: $PARALLEL parallel 'openssl s_time -new' clients, ${SECONDS_PER_CASE}s per case, $ROUNDS rounds;" \
  "$(nproc) CPUs shared by the servers and the clients; ${ELAPSED}s of load"
echo "load average before the run: $LOAD_BEFORE (other work on the machine skews the figures)"
echo "server: $BENCH_SERVER_BIN   nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'), worker_processes ${BENCH_NGINX_WORKERS:-auto}"
echo "TLS suite: ${SUITE:-?} (the server's certificate for both)"
echo
printf '%-7s %5s %12s %12s %14s %16s %7s\n' server round handshakes "per second" "server CPU s" "per server CPU s" "other%"
awk -F'\t' -v t="$CLK_TCK" '{
    cpu = $5 / t
    printf "%-7s %5s %12d %12.0f %14.2f %16s %7s\n", $1, $2, $3, $3 / $4, cpu, (cpu > 0 ? sprintf("%.0f", $3 / cpu) : "-"), $6
  }' "$RESULTS"
if awk -F'\t' '$6 != "-" && $6 + 0 > 10 { found = 1 } END { exit !found }' "$RESULTS"; then
  echo "warning: other work took more than 10% of the machine's CPU during some cases (other%); those figures are skewed"
fi
if [[ ",$SERVERS," == *,nginx,* && ",$SERVERS," == *,tarrow,* ]]; then
  echo
  echo "Tarrow / nginx per round (above 1 = Tarrow does more)"
  printf '%5s %12s %18s\n' round "per second" "per server CPU s"
  awk -F'\t' -v t="$CLK_TCK" '
    { n[$1, $2] = $3; s[$1, $2] = $4; c[$1, $2] = $5 / t; if ($2 > rounds) rounds = $2 }
    function r(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
    END {
      for (i = 1; i <= rounds; i++)
        printf "%5d %12s %18s\n", i, r(n["tarrow", i] / s["tarrow", i], n["nginx", i] / s["nginx", i]),
          r((c["tarrow", i] > 0 ? n["tarrow", i] / c["tarrow", i] : 0), (c["nginx", i] > 0 ? n["nginx", i] / c["nginx", i] : 0))
    }' "$RESULTS"
fi
echo "Tarrow peak memory (VmHWM): $(bench_fmt_kb "$(bench_mem_kb "$TARROW_PID" VmHWM)")"
if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "raw s_time output, logs and configs: $S"; fi
