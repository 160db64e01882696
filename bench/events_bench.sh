#!/usr/bin/env bash
# Audit log benchmark: builds events.ndjson files of realistic events (1,000,000 by
# default, beside a tenth of that for comparison), starts ostrevaine-server on each and
# times, end to end over HTTPS, the three reads that go through the whole log:
# GET /api/v1/events?limit=100, the whole list /api/v1/events, /api/v1/machines and
# /api/v1/events.csv. Prints the time
# per request, events per second, the server's CPU time and its peak memory during each
# request. Loopback only; every request is bounded in time. Never fails on a time.
#
#   bench/events_bench.sh                       # 100,000 and 1,000,000 events, about a minute
#   bench/events_bench.sh --sizes 1000000 -r 5 --protos h1
#
# The generator (bench/events_gen.cpp) is built with the system compiler; the log sizes
# are generated into a scratch directory and removed at the end (unless --keep). Before
# the measured requests each log is read once (warm-up, page cache), and the export is
# checked to hold one record per generated event. The last figures of each size are how
# long a report takes when it arrives while a full read is in progress.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF'
usage: bench/events_bench.sh [options]

      --sizes LIST    comma list of log sizes in events  (BENCH_EVENT_SIZES, 100000,1000000)
  -r, --runs N        measured requests per endpoint     (BENCH_RUNS, 3)
      --protos LIST   comma list of h1, h2               (BENCH_PROTOS, h1,h2)
      --machines N    machines in the simulated fleet    (BENCH_MACHINES, 5000)
      --timeout S     upper bound on one request, s      (BENCH_REQUEST_TIMEOUT, 120)
      --no-build      use the existing build (BENCH_BUILD_DIR or build-bench)
      --keep          keep the scratch directory (logs, generated files)
  -h, --help
EOF
}

SIZES="${BENCH_EVENT_SIZES:-100000,1000000}"
RUNS="${BENCH_RUNS:-3}"
PROTOS="${BENCH_PROTOS:-h1,h2}"
MACHINES="${BENCH_MACHINES:-5000}"
REQ_TIMEOUT="${BENCH_REQUEST_TIMEOUT:-120}"
BUILD=1

while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) SIZES="$2"; shift 2 ;;
    -r | --runs) RUNS="$2"; shift 2 ;;
    --protos) PROTOS="$2"; shift 2 ;;
    --machines) MACHINES="$2"; shift 2 ;;
    --timeout) REQ_TIMEOUT="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

for v in RUNS MACHINES REQ_TIMEOUT; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || bench_die "$v must be a whole number, got '${!v}'"
done
((RUNS >= 1 && RUNS <= 50 && MACHINES >= 1)) || bench_die "need 1 <= runs <= 50 and machines >= 1"
IFS=, read -r -a SIZE_LIST <<<"$SIZES"
IFS=, read -r -a PROTO_LIST <<<"$PROTOS"
for n in "${SIZE_LIST[@]}"; do
  [[ "$n" =~ ^[0-9]+$ ]] && ((n >= 1 && n <= 20000000)) || bench_die "log sizes are 1 to 20000000 events, got '$n'"
done
for p in "${PROTO_LIST[@]}"; do
  case "$p" in h1 | h2) ;; *) bench_die "unknown protocol '$p'" ;; esac
done

ENDPOINTS=("events?limit=100" "events" "machines" "events.csv")
PASSWORD="bench password 1"

# --- set up ------------------------------------------------------------------------------

bench_prepare "$BUILD" curl c++ timeout

bench_scratch
S="$BENCH_SCRATCH"
mkdir -p "$S/out"

bench_log "building the event generator"
c++ -O2 -std=c++20 -o "$S/events_gen" "$BENCH_ROOT/bench/events_gen.cpp" || bench_die "generator build failed"

CLK_TCK="$(getconf CLK_TCK)"
RESULTS="$S/results.tsv" # events proto endpoint bytes median min max cpu_s peak_kb
: >"$RESULTS"
NOTES="$S/notes.txt"
: >"$NOTES"

# Reset the peak resident set of PID (Linux: "5" to clear_refs); false when not possible.
reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null; }

# curl_args PROTO: curl's protocol choice.
curl_args() { if [ "$1" = h2 ]; then echo --http2; else echo --http1.1; fi; }

# timed PROTO PATH OUT: one GET as the administrator, body to OUT; prints
# "seconds bytes status".
timed() {
  curl -sSk "$(curl_args "$1")" --max-time "$REQ_TIMEOUT" -b "$COOKIE" -o "$3" \
    -w '%{time_total} %{size_download} %{http_code}\n' "https://$BENCH_HOST:$PORT/api/v1/$2"
}

run_size() {
  local n="$1" data="$S/data-$1" gen0 gen1 bytes
  mkdir -p "$data"
  bench_log "generating $n events ($MACHINES machines)"
  gen0="$(date +%s.%N)"
  "$S/events_gen" "$n" "$MACHINES" >"$data/events.ndjson"
  gen1="$(date +%s.%N)"
  bytes="$(stat -c %s "$data/events.ndjson")"
  printf '%s events: events.ndjson %s MiB (%s bytes/event), generated in %.1f s\n' "$n" \
    "$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1048576 }')" "$((bytes / n))" \
    "$(awk -v a="$gen0" -v b="$gen1" 'BEGIN { print b - a }')" >>"$NOTES"

  bench_server_start "$data" "$S/server-$n.log"
  PID="$BENCH_SERVER_PID"
  PORT="$BENCH_SERVER_PORT"
  bench_log "ostrevaine-server pid $PID on $BENCH_HOST:$PORT"
  local hdr="$S/out/setup-$n.headers"
  curl -sSk --max-time 30 -D "$hdr" -o /dev/null -X POST -H 'Content-Type: application/json' --data "{\"password\":\"$PASSWORD\"}" \
    "https://$BENCH_HOST:$PORT/api/v1/auth/setup" || bench_die "password setup failed"
  COOKIE="$(grep -o 'ostrevaine_session=[0-9a-f]*' "$hdr" | head -n1)"
  [ -n "$COOKIE" ] || bench_die "no session cookie from the setup"
  local idle_kb
  idle_kb="$(bench_mem_kb "$PID" VmRSS)"
  printf '%s events: server resident set before the first read %s\n' "$n" "$(bench_fmt_kb "$idle_kb")" >>"$NOTES"

  # Warm-up, which also reads the file into the page cache, and a check that every
  # generated event is read: the export holds one record per event after its header.
  local records machines
  records="$(curl -sSk --max-time "$REQ_TIMEOUT" -b "$COOKIE" "https://$BENCH_HOST:$PORT/api/v1/events.csv" | wc -l)"
  [ "$records" = "$((n + 1))" ] || bench_die "the export has $records lines for $n events"
  machines="$(curl -sSk --max-time "$REQ_TIMEOUT" -b "$COOKIE" "https://$BENCH_HOST:$PORT/api/v1/machines" | grep -o '"last_seen"' | wc -l)"
  printf '%s events: %s machines in the inventory\n' "$n" "$machines" >>"$NOTES"
  timed h1 "events?limit=100" /dev/null >/dev/null

  local proto ep i line t sz code cpu0 cpu1 peak times tag
  for proto in "${PROTO_LIST[@]}"; do
    for ep in "${ENDPOINTS[@]}"; do
      times=()
      peak=0
      cpu0="$(bench_cpu_ticks "$PID")"
      bench_log "$n events, $proto, GET /api/v1/$ep x $RUNS"
      for ((i = 1; i <= RUNS; i++)); do
        reset_peak "$PID" || true
        tag="$S/out/$n-$proto-${ep//[^a-z0-9]/_}-$i"
        line="$(timed "$proto" "$ep" "$tag.body")" || bench_die "GET /api/v1/$ep failed"
        read -r t sz code <<<"$line"
        [ "$code" = 200 ] || bench_die "GET /api/v1/$ep answered $code: $(head -c 300 "$tag.body")"
        rm -f "$tag.body"
        times+=("$t")
        local hwm
        hwm="$(bench_mem_kb "$PID" VmHWM)"
        ((hwm > peak)) && peak="$hwm"
      done
      cpu1="$(bench_cpu_ticks "$PID")"
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$proto" "$ep" "$sz" \
        "$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%s\t%s\t%s", v[int((NR + 1) / 2)], v[1], v[NR] }')" \
        "$(awk -v a="$cpu0" -v b="$cpu1" -v t="$CLK_TCK" -v r="$RUNS" 'BEGIN { printf "%.2f", (b - a) / t / r }')	$peak" >>"$RESULTS"
    done
  done

  # A report that arrives while a full read is in progress: readers work on the log as
  # it was when they began and never hold up an append, so this should take as long as
  # a report on an idle server.
  local during idle rd
  idle="$(curl -sSk --max-time "$REQ_TIMEOUT" -b "$COOKIE" -o /dev/null -w '%{time_total}' -X POST \
    -H 'Content-Type: application/json' --data '{"type":"deploy","result":"success","serial":"BENCH"}' "https://$BENCH_HOST:$PORT/api/v1/events")"
  printf '%s events: a report on an idle server took %.3f s\n' "$n" "$idle" >>"$NOTES"
  for rd in events machines events.csv; do
    curl -sSk --max-time "$REQ_TIMEOUT" -b "$COOKIE" -o /dev/null "https://$BENCH_HOST:$PORT/api/v1/$rd" &
    local bg=$!
    sleep 0.1
    during="$(curl -sSk --max-time "$REQ_TIMEOUT" -b "$COOKIE" -o /dev/null -w '%{time_total}' -X POST \
      -H 'Content-Type: application/json' --data '{"type":"deploy","result":"success","serial":"BENCH"}' "https://$BENCH_HOST:$PORT/api/v1/events")"
    wait "$bg" || true
    printf '%s events: a report sent 0.1 s into GET /api/v1/%s took %.3f s\n' "$n" "$rd" "$during" >>"$NOTES"
  done

  bench_server_stop
  rm -rf "$data"
}

START=$SECONDS
for n in "${SIZE_LIST[@]}"; do
  run_size "$n"
done
ELAPSED=$((SECONDS - START))

# --- report ------------------------------------------------------------------------------

label() { if [ "$1" = h2 ]; then echo "HTTP/2"; else echo "HTTP/1.1"; fi; }

echo
echo "Full reads of the audit log: $RUNS requests per endpoint, one at a time, log in the page cache;" \
  "$(nproc) CPUs shared by server and curl; ${ELAPSED}s in all"
echo "load average before the run: $LOAD_BEFORE (other work on the machine skews the figures)"
echo "server: $BENCH_SERVER_BIN"
sed 's/^/  /' "$NOTES"
echo
printf '%9s %-9s %-18s %12s %9s %9s %9s %12s %10s %11s\n' events protocol endpoint "reply bytes" \
  "median s" "min s" "max s" "events/s" "cpu s/req" "peak RSS"
while IFS=$'\t' read -r n proto ep sz med min max cpu peak; do
  printf '%9s %-9s %-18s %12s %9.3f %9.3f %9.3f %12s %10s %11s\n' "$n" "$(label "$proto")" "$ep" "$sz" \
    "$med" "$min" "$max" "$(awk -v n="$n" -v t="$med" 'BEGIN { if (t > 0) printf "%.0f", n / t; else print "-" }')" \
    "$cpu" "$(bench_fmt_kb "$peak")"
done <"$RESULTS"
echo
echo "events/s: events in the log divided by the median time of one request, end to end (TLS,"
echo "transfer and curl included). peak RSS: the server's resident set at its highest during"
echo "the requests of that line (VmHWM, reset before each request)."
if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "scratch directory: $S"; fi
