#!/usr/bin/env bash
# Request-rate benchmark: GET /api/v1/ping on ostrevaine-server, side by side with a
# private nginx answering the same JSON body over the same kind of TLS certificate,
# over HTTP/1.1 and HTTP/2, with h2load as the client. Loopback only. Prints figures;
# never fails on a time. See bench/README.md.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF'
usage: bench/ping_bench.sh [options]

  -n, --requests N   requests per measured case            (BENCH_REQUESTS, 100000)
  -c, --clients N    concurrent clients (connections)      (BENCH_CLIENTS, 50)
  -w, --warmup N     warm-up requests before each case     (BENCH_WARMUP, 5000)
      --cases LIST   comma list of the cases below          (BENCH_CASES, h1,h2,h2m10,h1serial,list,tech,tech2)
      --servers LIST comma list of tarrow, nginx           (BENCH_SERVERS, tarrow,nginx)
      --timeout S    upper bound on one h2load run, s      (BENCH_CASE_TIMEOUT, 120)
      --no-build     use the existing build (BENCH_BUILD_DIR or build-bench)
      --keep         keep the scratch directory (logs, configs, h2load output)
  -h, --help

Cases: h1 = HTTP/1.1 (h2load --h1), one request at a time per connection;
       h2 = HTTP/2, one stream per connection (-m 1); h2m10 = HTTP/2, 10 streams (-m 10);
       h1serial = HTTP/1.1 on one connection;
       list = GET /api/v1/images with the administrator's cookie, HTTP/1.1;
       tech, tech2 = the same list with a technician's Bearer code, HTTP/1.1 and HTTP/2.
       The list cases run on the Tarrow alone (the library holds BENCH_IMAGES images,
       default 20) and are set against its ping rate.
EOF
}

REQUESTS="${BENCH_REQUESTS:-100000}"
CLIENTS="${BENCH_CLIENTS:-50}"
WARMUP="${BENCH_WARMUP:-5000}"
CASES="${BENCH_CASES:-h1,h2,h2m10,h1serial,list,tech,tech2}"
IMAGES="${BENCH_IMAGES:-20}"
SERVERS="${BENCH_SERVERS:-tarrow,nginx}"
CASE_TIMEOUT="${BENCH_CASE_TIMEOUT:-120}"
BUILD=1

while [ $# -gt 0 ]; do
  case "$1" in
    -n | --requests) REQUESTS="$2"; shift 2 ;;
    -c | --clients) CLIENTS="$2"; shift 2 ;;
    -w | --warmup) WARMUP="$2"; shift 2 ;;
    --cases) CASES="$2"; shift 2 ;;
    --servers) SERVERS="$2"; shift 2 ;;
    --timeout) CASE_TIMEOUT="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

for v in REQUESTS CLIENTS WARMUP CASE_TIMEOUT; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || bench_die "$v must be a whole number, got '${!v}'"
done
((REQUESTS >= CLIENTS && CLIENTS >= 1)) || bench_die "need requests >= clients >= 1"
IFS=, read -r -a CASE_LIST <<<"$CASES"
IFS=, read -r -a SERVER_LIST <<<"$SERVERS"
for c in "${CASE_LIST[@]}"; do
  case "$c" in h1 | h2 | h2m10 | h1serial | list | tech | tech2) ;; *) bench_die "unknown case '$c'" ;; esac
done
for s in "${SERVER_LIST[@]}"; do
  case "$s" in tarrow | nginx) ;; *) bench_die "unknown server '$s'" ;; esac
done

PATH_PING=/api/v1/ping

# --- set up ------------------------------------------------------------------------------

bench_prepare "$BUILD" h2load nginx curl openssl timeout

bench_scratch
S="$BENCH_SCRATCH"
mkdir -p "$S/tarrow-data" "$S/nginx" "$S/out"

# The server always runs: it makes the certificate nginx uses and the body nginx returns.
bench_server_start "$S/tarrow-data" "$S/tarrow.log"
TARROW_PID="$BENCH_SERVER_PID"
TARROW_PORT="$BENCH_SERVER_PORT"
bench_log "ostrevaine-server pid $TARROW_PID on $BENCH_HOST:$TARROW_PORT"

for f in cert.pem key.pem; do
  [ -s "$S/tarrow-data/$f" ] || bench_die "server made no $f in its data dir"
done

fetch() { # fetch PORT NAME: body to $S/NAME.body, headers to $S/NAME.headers
  curl -sSk --http1.1 --max-time 10 -D "$S/$2.headers" -o "$S/$2.body" \
    "https://$BENCH_HOST:$1$PATH_PING" || bench_die "GET $PATH_PING on port $1 failed"
}
content_type() { awk -F': *' 'tolower($1) == "content-type" { sub(/\r$/, "", $2); print $2 }' "$1"; }

fetch "$TARROW_PORT" tarrow
BODY_BYTES="$(wc -c <"$S/tarrow.body")"
TARROW_CT="$(content_type "$S/tarrow.headers")"

# nginx's location answers the very same bytes, escaped for an nginx quoted string.
body="$(cat "$S/tarrow.body"; printf x)"
body="${body%x}"
body="${body//\\/\\\\}"
body="${body//\'/\\\'}"
body="${body//$'\n'/\\n}"
body="${body//$'\r'/\\r}"
body="${body//\$/\$\{bench_dollar\}}" # nginx has no escape for '$' in a return text
# nginx is to use the very TLS suite the server picks for a client offering OpenSSL's
# defaults (as h2load does); checked again in the table's header.
timeout 10 openssl s_client -connect "$BENCH_HOST:$TARROW_PORT" </dev/null >"$S/s_client.txt" 2>&1 || true
TARROW_SUITE="$(awk '/Cipher is/ { print $NF; exit }' "$S/s_client.txt")"
case "$TARROW_SUITE" in
  TLS_*) SUITE_CONF="ssl_conf_command Ciphersuites $TARROW_SUITE;" ;;
  "" | "(NONE)") SUITE_CONF=""; bench_log "warning: could not tell the server's TLS suite" ;;
  *) SUITE_CONF="ssl_ciphers $TARROW_SUITE;" ;;
esac
cat >"$S/nginx-http.conf" <<'EOF'
  geo $bench_dollar { default "$"; }
EOF
cat >"$S/nginx-server.conf" <<EOF
    ssl_certificate $S/tarrow-data/cert.pem;
    ssl_certificate_key $S/tarrow-data/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    $SUITE_CONF
    location = $PATH_PING {
      default_type $TARROW_CT;
      return 200 '$body';
    }
EOF

NGINX_PID=""
NGINX_PORT=""
if [[ ",$SERVERS," == *,nginx,* ]]; then
  bench_nginx_start "$S/nginx" "$S/nginx-server.conf" "$S/nginx-http.conf"
  NGINX_PID="$BENCH_NGINX_PID"
  NGINX_PORT="$BENCH_NGINX_PORT"
  bench_log "nginx master pid $NGINX_PID on $BENCH_HOST:$NGINX_PORT (workers: $(bench_children "$NGINX_PID" | wc -l))"
  fetch "$NGINX_PORT" nginx
  cmp -s "$S/tarrow.body" "$S/nginx.body" || bench_die "nginx's body differs from the server's"
  [ "$(content_type "$S/nginx.headers")" = "$TARROW_CT" ] || bench_die "nginx's Content-Type differs"
fi

# The list cases: an administrator's session, a technician's code, a small library.
BASE="https://$BENCH_HOST:$TARROW_PORT"
curl -sSk --max-time 30 -D "$S/setup.headers" -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data '{"password":"bench password 1"}' "$BASE/api/v1/auth/setup" || bench_die "password setup failed"
COOKIE="$(grep -o 'ostrevaine_session=[0-9a-f]*' "$S/setup.headers" | head -n1)"
[ -n "$COOKIE" ] || bench_die "no session cookie from the setup"
CODE="$(curl -sSk --max-time 30 -b "$COOKIE" -X POST -H 'Content-Type: application/json' --data '{"name":"bench"}' \
  "$BASE/api/v1/techs" | grep -o 'VSQ-[A-Z0-9]*-[A-Z0-9]*' | head -n1)"
[ -n "$CODE" ] || bench_die "no access code issued"
for ((i = 1; i <= IMAGES; i++)); do
  head -c 4096 /dev/urandom | curl -sSk --max-time 30 -o /dev/null -H "Authorization: Bearer $CODE" \
    -X POST --data-binary @- "$BASE/api/v1/images?name=image-$i&os=Windows%2011&category=lab" ||
    bench_die "upload $i failed"
done
LIST_BYTES="$(curl -sSk --max-time 30 -H "Authorization: Bearer $CODE" "$BASE/api/v1/images" | wc -c)"

# --- measure -----------------------------------------------------------------------------

CASE_NO=0
H2LOAD_PID=""  # the measured h2load run in progress (it runs in the background)
# shellcheck disable=SC2016  # expanded when the clean-up runs
bench_on_exit 'if [ -n "$H2LOAD_PID" ]; then kill -TERM "$H2LOAD_PID" 2>/dev/null; wait "$H2LOAD_PID" 2>/dev/null; fi'

CLK_TCK="$(getconf CLK_TCK)"
RESULTS="$S/results.tsv" # server proto n ok failed rps mean p50 p90 p99 max cpu_us other%
: >"$RESULTS"
MEMORY="$S/memory.tsv"  # after server proto tarrow_rss tarrow_hwm tarrow_threads nginx_rss nginx_hwm
: >"$MEMORY"
TLS_INFO="$S/tls.tsv"
: >"$TLS_INFO"

case_args() {
  case "$1" in
    h1 | h1serial | list | tech) echo "--h1 -m 1" ;;
    h2 | tech2) echo "-m 1" ;;
    h2m10) echo "-m 10" ;;
  esac
}
case_label() {
  case "$1" in
    h1) echo "HTTP/1.1" ;;
    h2) echo "HTTP/2 m=1" ;;
    h2m10) echo "HTTP/2 m=10" ;;
    h1serial) echo "HTTP/1.1 c=1" ;;
    list) echo "list cookie" ;;
    tech) echo "list Bearer" ;;
    tech2) echo "list Bearer h2" ;;
  esac
}
case_path() { case "$1" in list | tech | tech2) echo /api/v1/images ;; *) echo "$PATH_PING" ;; esac; }
case_clients() { if [ "$1" = h1serial ]; then echo 1; else echo "$CLIENTS"; fi; }
case_header() { # the credentials of a case, for h2load -H
  case "$1" in
    list) echo "cookie: $COOKIE" ;;
    tech | tech2) echo "authorization: Bearer $CODE" ;;
  esac
}
tarrow_only() { case "$1" in list | tech | tech2) return 0 ;; *) return 1 ;; esac; }

thread_count() { # thread_count PID: sets THREADS (0 when gone) without forking
  local k v rest
  THREADS=0
  { while read -r k v rest; do
    if [ "$k" = Threads: ]; then THREADS="$v"; return; fi
  done <"/proc/$1/status"; } 2>/dev/null || true
}

# self_ticks: sets SELF_TICKS to the CPU time of this script and its ended children (h2load
# among them) in clock ticks. Runs `times` in this shell: a subshell would see none.
self_ticks() {
  times >"$S/times.txt"
  SELF_TICKS="$(awk -v t="$CLK_TCK" '{ for (i = 1; i <= NF; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] } }
    END { printf "%d", s * t }' "$S/times.txt")"
}

# run_case SERVER CASE: warm-up, then the measured run with a per-request log.
run_case() {
  local server="$1" cse="$2" port pid out log rc cpu0 cpu1 args
  if [ "$server" = nginx ] && tarrow_only "$cse"; then return 0; fi
  if [ "$server" = tarrow ]; then port="$TARROW_PORT"; pid="$TARROW_PID"; else port="$NGINX_PORT"; pid="$NGINX_PID"; fi
  kill -0 "$pid" 2>/dev/null || bench_die "$server (pid $pid) is gone; see $S"
  read -r -a args <<<"$(case_args "$cse")"
  local hdr clients
  hdr="$(case_header "$cse")"
  if [ -n "$hdr" ]; then args+=(-H "$hdr"); fi
  clients="$(case_clients "$cse")"
  local url="https://$BENCH_HOST:$port$(case_path "$cse")"
  CASE_NO=$((CASE_NO + 1))
  local tag
  tag="$(printf '%02d' "$CASE_NO")-$server-$cse"
  out="$S/out/$tag.txt"
  log="$S/out/$tag.log"
  bench_log "$server $(case_label "$cse"): warm-up $WARMUP, then $REQUESTS requests, $clients clients"
  if ((WARMUP > 0)); then
    timeout -k 5 "$CASE_TIMEOUT" h2load "${args[@]}" -n "$((WARMUP > clients ? WARMUP : clients))" \
      -c "$clients" "$url" >"$S/out/$tag.warmup.txt" 2>&1 || true
  fi
  cpu0="$(bench_cpu_tree_ticks "$pid")"
  local mach0 mach1 self0 self1
  mach0="$(bench_machine_ticks)"
  self_ticks; self0="$SELF_TICKS"
  rc=0
  timeout -k 5 "$CASE_TIMEOUT" h2load "${args[@]}" -n "$REQUESTS" -c "$clients" \
    --log-file="$log" "$url" >"$out" 2>&1 &
  H2LOAD_PID=$!
  local peak_threads=0
  while kill -0 "$H2LOAD_PID" 2>/dev/null; do # the Tarrow's thread count, sampled without forks
    thread_count "$TARROW_PID"
    if ((THREADS > peak_threads)); then peak_threads=$THREADS; fi
    sleep 0.1
  done
  wait "$H2LOAD_PID" || rc=$?
  H2LOAD_PID=""
  self_ticks; self1="$SELF_TICKS"
  mach1="$(bench_machine_ticks)"
  cpu1="$(bench_cpu_tree_ticks "$pid")"
  if ((rc == 124 || rc == 137)); then
    bench_log "  h2load stopped at the ${CASE_TIMEOUT}s bound; figures cover the requests done"
  fi

  # h2load's own summary: rate (its clock includes the TLS handshakes) and counts.
  local rps done_ok failed
  rps="$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) { print $i; exit } }' "$out")"
  done_ok="$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "succeeded,") print $i }' "$out")"
  failed="$(awk '/^requests:/ { t = $2; for (i = 1; i <= NF; i++) if ($(i + 1) == "succeeded,") s = $i; print t - s }' "$out")"
  rps="${rps:-0}"; done_ok="${done_ok:-0}"; failed="${failed:-$REQUESTS}"
  if ((rc != 0 && rc != 124 && rc != 137)); then bench_log "  h2load exited $rc; see $out"; fi

  # Latency percentiles from the per-request log: start(us) status duration(us).
  local lat
  lat="$(awk '$2 >= 200 && $2 < 300 { print $3 }' "$log" 2>/dev/null | sort -n | awk '
    { v[NR] = $1; sum += $1 }
    function pct(p,  k) { k = int(p * NR + 0.999999); if (k < 1) k = 1; return v[k] }
    END {
      if (NR == 0) { print "- - - - -"; exit }
      printf "%.0f %d %d %d %d\n", sum / NR, pct(0.50), pct(0.90), pct(0.99), v[NR]
    }')"
  local cpu_us
  cpu_us="$(awk -v a="$cpu0" -v b="$cpu1" -v t="$CLK_TCK" -v n="$done_ok" \
    'BEGIN { if (n > 0) printf "%.1f", (b - a) * 1000 / t / n * 1000; else print "-" }')"
  # CPU used by neither the server, nor h2load, nor this script: other work on the
  # machine, as a share of all its cores during the run.
  local other
  other="$(awk -v m0="$mach0" -v m1="$mach1" -v s0="$self0" -v s1="$self1" -v a="$cpu0" -v b="$cpu1" '
    BEGIN { split(m0, x, " "); split(m1, y, " "); total = y[2] - x[2]
      o = (y[1] - x[1]) - (b - a) - (s1 - s0)
      if (total <= 0) print "-"; else printf "%.0f", (o < 0 ? 0 : o) * 100 / total }')"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$cse" "$REQUESTS" "$done_ok" "$failed" \
    "$rps" "$(tr ' ' '\t' <<<"$lat")" "$cpu_us" "$other" >>"$RESULTS"

  local proto cipher
  proto="$(awk -F': *' '/^TLS Protocol:/ { print $2; exit }' "$out")"
  cipher="$(awk -F': *' '/^Cipher:/ { print $2; exit }' "$out")"
  printf '%s\t%s\t%s\t%s\t%s\n' "$server" "$cse" "${proto:-?}" "${cipher:-?}" \
    "$(awk -F': *' '/^Server Temp Key:/ { print $2; exit }' "$out")" >>"$TLS_INFO"

  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$cse" \
    "$(bench_mem_kb "$TARROW_PID" VmRSS)" "$(bench_mem_kb "$TARROW_PID" VmHWM)" \
    "$peak_threads" \
    "${NGINX_PID:+$(bench_mem_tree_kb "$NGINX_PID" VmRSS)}" \
    "${NGINX_PID:+$(bench_mem_tree_kb "$NGINX_PID" VmHWM)}" >>"$MEMORY"
}

TARROW_LOG_BEFORE="$(grep -c " GET $PATH_PING" "$S/tarrow.log" || true)"
NGINX_LOG_BEFORE="$(grep -c "GET $PATH_PING" "$S/nginx/logs/access.log" 2>/dev/null || true)"
START=$SECONDS
for cse in "${CASE_LIST[@]}"; do
  for server in "${SERVER_LIST[@]}"; do
    run_case "$server" "$cse"
  done
done
ELAPSED=$((SECONDS - START))

# --- report ------------------------------------------------------------------------------

us() { awk -v u="$1" 'BEGIN { if (u == "-" || u == "") print "-"; else printf "%.2f", u / 1000 }'; }

echo
echo "GET $PATH_PING ($BODY_BYTES-byte $TARROW_CT body; the list $LIST_BYTES bytes, $IMAGES images)," \
  "$CLIENTS clients, $REQUESTS requests per case" \
  "after $WARMUP warm-up; $(nproc) CPUs shared by server and h2load; ${ELAPSED}s of load"
echo "load average before the run: $LOAD_BEFORE (other work on the machine skews the figures)"
echo "server: $BENCH_SERVER_BIN   nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'), worker_processes ${BENCH_NGINX_WORKERS:-auto}"
echo "TLS as negotiated by h2load:"
awk -F'\t' '!seen[$1 FS $3 FS $4 FS $5]++ { printf "  %-7s %s %s %s\n", $1, $3, $4, $5 }' "$TLS_INFO"
if [ "$(cut -f3,4,5 "$TLS_INFO" | sort -u | wc -l)" -gt 1 ]; then
  echo "warning: the servers did not negotiate the same TLS protocol, suite and key exchange"
fi
echo
printf '%-7s %-14s %10s %9s %9s %9s %9s %9s %7s %11s %7s\n' \
  server case "req/s" "mean ms" "p50 ms" "p90 ms" "p99 ms" "max ms" failed "cpu us/req" "other%"
while IFS=$'\t' read -r server cse _ _ failed rps mean p50 p90 p99 max cpu other; do
  printf '%-7s %-14s %10.0f %9s %9s %9s %9s %9s %7s %11s %7s\n' "$server" "$(case_label "$cse")" "$rps" \
    "$(us "$mean")" "$(us "$p50")" "$(us "$p90")" "$(us "$p99")" "$(us "$max")" "$failed" "$cpu" "$other"
done <"$RESULTS"
if awk -F'\t' '$13 != "-" && $13 + 0 > 10 { found = 1 } END { exit !found }' "$RESULTS"; then
  echo "warning: other work took more than 10% of the machine's CPU during some cases (other%);" \
    "those figures are skewed"
fi

if [[ ",$SERVERS," == *,nginx,* && ",$SERVERS," == *,tarrow,* ]]; then
  echo
  echo "Tarrow / nginx (req/s: above 1 = Tarrow faster; latency and CPU: above 1 = Tarrow slower)"
  printf '%-12s %8s %8s %8s %8s %10s\n' protocol "req/s" "p50" "p90" "p99" "cpu/req"
  awk -F'\t' '
    { k = $2; if ($1 == "nginx" && !(k in order)) { order[k] = ++n; name[n] = k }
      rps[$1, k] = $6; p50[$1, k] = $8; p90[$1, k] = $9; p99[$1, k] = $10; cpu[$1, k] = $12 }
    function r(a, b) { return (b + 0 > 0 && a != "-") ? sprintf("%.2f", a / b) : "-" }
    END {
      for (i = 1; i <= n; i++) {
        k = name[i]
        lbl = (k == "h1") ? "HTTP/1.1" : (k == "h2") ? "HTTP/2 m=1" : (k == "h2m10") ? "HTTP/2 m=10" : "HTTP/1.1 c=1"
        printf "%-12s %8s %8s %8s %8s %10s\n", lbl, r(rps["tarrow", k], rps["nginx", k]),
          r(p50["tarrow", k], p50["nginx", k]), r(p90["tarrow", k], p90["nginx", k]),
          r(p99["tarrow", k], p99["nginx", k]), r(cpu["tarrow", k], cpu["nginx", k])
      }
    }' "$RESULTS"
fi

if [[ ",$SERVERS," == *,tarrow,* ]]; then
  echo
  echo "Tarrow lists / Tarrow ping of the same protocol (req/s; the goal is at least 0.9)"
  awk -F'\t' '$1 == "tarrow" { rps[$2] = $6 }
    END {
      split("list h1 list-cookie tech h1 list-Bearer tech2 h2 list-Bearer-h2", c, " ")
      for (i = 1; i <= 9; i += 3)
        if ((c[i] in rps) && rps[c[i + 1]] + 0 > 0) printf "  %-14s %6.2f\n", c[i + 2], rps[c[i]] / rps[c[i + 1]]
    }' "$RESULTS"
fi

echo
echo "Memory after each case (nginx: master + workers summed); Tarrow threads: most seen during the case"
printf '%-7s %-12s %12s %12s %8s %12s %12s\n' "after" "" "Tarrow RSS" "Tarrow peak" threads "nginx RSS" "nginx peak"
while IFS=$'\t' read -r server cse rss hwm thr nrss nhwm; do
  printf '%-7s %-12s %12s %12s %8s %12s %12s\n' "$server" "$(case_label "$cse")" \
    "$(bench_fmt_kb "${rss:-0}")" "$(bench_fmt_kb "${hwm:-0}")" "$([ "$server" = tarrow ] && echo "${thr:--}" || echo -)" \
    "$([ -n "$nrss" ] && bench_fmt_kb "$nrss" || echo -)" "$([ -n "$nhwm" ] && bench_fmt_kb "$nhwm" || echo -)"
done <"$MEMORY"
echo "Tarrow peak memory (VmHWM): $(bench_fmt_kb "$(bench_mem_kb "$TARROW_PID" VmHWM)")"

# Both servers log every request: a count short of what h2load had answered means lost
# log lines (or requests answered but never logged).
sent_ok() { # sent_ok SERVER: 2xx answers h2load got from SERVER, warm-ups included
  cat "$S/out/"[0-9]*-"$1"-*.txt 2>/dev/null |
    awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "succeeded,") t += $i } END { print t + 0 }'
}
echo
echo "request log lines written during the run (h2load's 2xx answers, warm-ups included):"
if [[ ",$SERVERS," == *,tarrow,* ]]; then
  echo "  Tarrow $(($(grep -c " GET $PATH_PING" "$S/tarrow.log" || true) - TARROW_LOG_BEFORE)) ($(sent_ok tarrow))"
fi
if [ -n "$NGINX_PID" ]; then
  echo "  nginx  $(($(grep -c "GET $PATH_PING" "$S/nginx/logs/access.log" || true) - NGINX_LOG_BEFORE)) ($(sent_ok nginx))"
fi
if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "raw h2load output, logs and configs: $S"; fi
