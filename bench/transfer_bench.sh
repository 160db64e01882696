#!/usr/bin/env bash
# Transfer benchmark: one large file uploaded to ostrevaine-server (POST /api/v1/images,
# hashed and synced by the server) and downloaded from it (GET /api/v1/images/<id>/file),
# over HTTP/1.1 and HTTP/2, side by side with a private nginx that stores the same file
# with WebDAV PUT and serves it with sendfile on, over the same certificate and TLS suite,
# and (--base) beside an earlier build of the server, so that before and after come from
# one run.
# Also prints the machine's own limits (SHA-256 and AES-128-GCM speed of one core, disk
# write throughput). Loopback only; curl is the client. Prints figures; never fails on a
# time. See bench/README.md.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF'
usage: bench/transfer_bench.sh [options]

  -s, --size SIZE        file size: bytes or 512M, 1G, 2GiB ...   (BENCH_SIZE, 2G)
      --protocols LIST   comma list of h1, h2                      (BENCH_PROTOCOLS, h1,h2)
      --servers LIST     comma list of tarrow, nginx, base         (BENCH_SERVERS, tarrow,nginx)
      --base BIN         an earlier ostrevaine-server binary, measured
                         as "before" (adds base to the servers)    (BENCH_BASE_BIN)
      --timeout S        upper bound on one transfer, seconds      (BENCH_CASE_TIMEOUT, 300)
  -r, --repeat N         measure every transfer N times, the servers taking
                         turns; the goals use the median           (BENCH_REPEAT, 1)
      --verify-all       check the SHA-256 of every download (default: the first
                         protocol's download of each server, outside the timed run)
      --no-limits        skip the machine limits (openssl speed, dd)
      --no-build         use the existing build (BENCH_BUILD_DIR or build-bench)
      --keep             keep the scratch directory (logs, configs, curl output)
  -h, --help

The scratch directory (TMPDIR or /tmp) holds the file, both servers' stores and nginx's
body temp dir: it should be on the disk being measured, not on tmpfs.
EOF
}

SIZE_ARG="${BENCH_SIZE:-2G}"
PROTOCOLS="${BENCH_PROTOCOLS:-h1,h2}"
SERVERS="${BENCH_SERVERS:-tarrow,nginx}"
BASE_BIN="${BENCH_BASE_BIN:-}"
CASE_TIMEOUT="${BENCH_CASE_TIMEOUT:-300}"
REPEAT="${BENCH_REPEAT:-1}"
VERIFY_ALL=0
LIMITS=1
BUILD=1

while [ $# -gt 0 ]; do
  case "$1" in
    -s | --size) SIZE_ARG="$2"; shift 2 ;;
    --protocols) PROTOCOLS="$2"; shift 2 ;;
    --servers) SERVERS="$2"; shift 2 ;;
    --base) BASE_BIN="$2"; shift 2 ;;
    --timeout) CASE_TIMEOUT="$2"; shift 2 ;;
    -r | --repeat) REPEAT="$2"; shift 2 ;;
    --verify-all) VERIFY_ALL=1; shift ;;
    --no-limits) LIMITS=0; shift ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

SIZE="$(bench_parse_size "$SIZE_ARG")" || bench_die "bad size '$SIZE_ARG' (bytes, or a number with K, M, G)"
if ! [[ "$CASE_TIMEOUT" =~ ^[0-9]+$ ]] || ((CASE_TIMEOUT == 0)); then
  bench_die "timeout must be a whole number of seconds"
fi
if ! [[ "$REPEAT" =~ ^[0-9]+$ ]] || ((REPEAT == 0 || REPEAT > 50)); then
  bench_die "repeat must be a whole number from 1 to 50"
fi
if [ -n "$BASE_BIN" ]; then
  [ -x "$BASE_BIN" ] || bench_die "no binary at $BASE_BIN"
  BASE_BIN="$(cd "$(dirname "$BASE_BIN")" && pwd)/$(basename "$BASE_BIN")"
  [[ ",$SERVERS," == *,base,* ]] || SERVERS="$SERVERS,base"
fi
IFS=, read -r -a PROTO_LIST <<<"$PROTOCOLS"
IFS=, read -r -a SERVER_LIST <<<"$SERVERS"
((${#PROTO_LIST[@]} > 0 && ${#SERVER_LIST[@]} > 0)) || bench_die "nothing to measure"
for p in "${PROTO_LIST[@]}"; do
  case "$p" in h1 | h2) ;; *) bench_die "unknown protocol '$p'" ;; esac
done
for s in "${SERVER_LIST[@]}"; do
  case "$s" in tarrow | nginx) ;; base) [ -n "$BASE_BIN" ] || bench_die "base needs --base BIN" ;;
    *) bench_die "unknown server '$s'" ;; esac
done
has_server() { [[ ",$SERVERS," == *,"$1",* ]]; }

proto_label() { case "$1" in h1) echo "HTTP/1.1" ;; h2) echo "HTTP/2" ;; esac; }
proto_flag() { case "$1" in h1) echo "--http1.1" ;; h2) echo "--http2" ;; esac; }
server_label() { case "$1" in tarrow) echo "Tarrow" ;; base) echo "before" ;; nginx) echo "nginx" ;; esac; }
# The two builds of the server (this one, and the earlier one as "base").
is_tarrow() { [ "$1" = tarrow ] || [ "$1" = base ]; }

# --- set up ------------------------------------------------------------------------------

bench_prepare "$BUILD" nginx curl openssl timeout sha256sum dd cmp

bench_scratch
S="$BENCH_SCRATCH"
mkdir -p "$S/nginx" "$S/nginx-root" "$S/nginx-body" "$S/out"
FSTYPE="$(df --output=fstype "$S" 2>/dev/null | tail -n 1 || stat -f -c %T "$S")"
case "$FSTYPE" in
  tmpfs | ramfs) bench_log "warning: $S is on $FSTYPE, not a disk: set TMPDIR to a directory on disk" ;;
esac
avail_kb="$(df -Pk "$S" | awk 'NR == 2 { print $4 }')"
# The file, one stored copy per server at a time, nginx's body temp file and slack.
need_kb=$((SIZE / 1024 * 4 + 1048576))
((avail_kb > need_kb)) || bench_die "not enough space in $S: $((avail_kb / 1024)) MiB free, about $((need_kb / 1024)) MiB needed"

# The file: a non-compressible AES-CTR stream, made once and read once (sha256sum) so
# that curl reads it from the page cache in every case.
SRC="$S/file.bin"
bench_log "making a $SIZE-byte file in $S"
t0="$(bench_now_ns)"
head -c "$SIZE" /dev/zero |
  openssl enc -aes-128-ctr -K 0123456789abcdef0123456789abcdef \
    -iv 00000000000000000000000000000000 -nosalt >"$SRC" ||
  bench_die "making the file failed"
[ "$(stat -c %s "$SRC")" = "$SIZE" ] || bench_die "the file came out at the wrong size"
SRC_SHA="$(sha256sum "$SRC" | cut -d' ' -f1)"
bench_log "file made and hashed in $(awk -v a="$t0" -v b="$(bench_now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }') s; sha256 $SRC_SHA"

# --- the machine's own limits ------------------------------------------------------------

LIM_SHA="" LIM_AES="" LIM_DISK="" LIM_DISK_CPU="" DISK_BYTES=0
if [ "$LIMITS" = 1 ]; then
  bench_log "machine limits: openssl speed (sha256, aes-128-gcm), dd with fdatasync"
  speed_mbs() { # speed_mbs ALGO: one core's throughput on 16 KiB blocks, MB/s
    openssl speed -evp "$1" -seconds 1 -bytes 16384 -mr 2>/dev/null |
      awk -F: '/^\+F:/ { printf "%.0f", $4 / 1e6; exit }'
  }
  LIM_SHA="$(speed_mbs sha256)"
  LIM_AES="$(speed_mbs aes-128-gcm)"
  DISK_BYTES=$((SIZE < (1 << 30) ? SIZE : (1 << 30)))
  DISK_BYTES=$((DISK_BYTES / 1048576 * 1048576))
  if ((DISK_BYTES > 0)); then
    t0="$(bench_now_ns)"
    # The CPU time dd spends on the write (user + system) is the write's share of the
    # one-core limit.
    cpu="$( { TIMEFORMAT='%U %S'; time dd if="$SRC" of="$S/dd.bin" bs=1M count=$((DISK_BYTES / 1048576)) \
      conv=fdatasync status=none; } 2>&1)" || bench_die "dd failed"
    t1="$(bench_now_ns)"
    rm -f "$S/dd.bin"
    LIM_DISK="$(awk -v a="$t0" -v b="$t1" -v n="$DISK_BYTES" 'BEGIN { printf "%.0f", n / ((b - a) / 1e9) / 1e6 }')"
    LIM_DISK_CPU="$(awk -v c="$cpu" -v n="$DISK_BYTES" 'BEGIN { split(c, f, " "); printf "%.0f", n / (f[1] + f[2]) / 1e6 }')"
  fi
fi

# --- the servers -------------------------------------------------------------------------

# Per build of the server: its pid, URL, cookie jar and the id of its stored copy.
declare -A T_PID T_URL T_JAR T_ID
start_tarrow() { # start_tarrow KIND BINARY: starts it in $S/KIND-data and sets it up
  local kind="$1" ours="$BENCH_SERVER_BIN" code
  BENCH_SERVER_BIN="$2"
  bench_server_start "$S/$kind-data" "$S/$kind.log"
  BENCH_SERVER_BIN="$ours"
  T_PID[$kind]="$BENCH_SERVER_PID"
  T_URL[$kind]="https://$BENCH_HOST:$BENCH_SERVER_PORT"
  T_JAR[$kind]="$S/cookies-$kind.txt"
  T_ID[$kind]=""
  bench_log "ostrevaine-server ($kind) pid ${T_PID[$kind]} on $BENCH_HOST:$BENCH_SERVER_PORT"
  for f in cert.pem key.pem; do
    [ -s "$S/$kind-data/$f" ] || bench_die "server made no $f in its data dir"
  done
  code="$(curl -sSk --max-time 20 -c "${T_JAR[$kind]}" -o "$S/out/setup-$kind.json" -w '%{http_code}' \
    -H 'Content-Type: application/json' --data '{"password":"bench-transfer-password"}' \
    "${T_URL[$kind]}/api/v1/auth/setup")" || bench_die "POST /api/v1/auth/setup failed"
  [[ "$code" == 2?? ]] || bench_die "POST /api/v1/auth/setup answered $code: $(cat "$S/out/setup-$kind.json")"
  grep -q ostrevaine_session "${T_JAR[$kind]}" || bench_die "no session cookie after setup"
}
start_tarrow tarrow "$BENCH_SERVER_BIN"
has_server base && start_tarrow base "$BASE_BIN"
TARROW_PID="${T_PID[tarrow]}"
TARROW_PORT="${T_URL[tarrow]##*:}"
TARROW_URL="${T_URL[tarrow]}"
JAR="${T_JAR[tarrow]}"
TARROW_HWM_START="$(bench_mem_kb "$TARROW_PID" VmHWM)"

# nginx gets the suite the server picks for a client offering OpenSSL's defaults (as curl
# does), on the server's own certificate.
TARROW_SUITE="$(bench_tls_suite "$TARROW_PORT")"
[ -n "$TARROW_SUITE" ] || bench_log "warning: could not tell the server's TLS suite"
NGINX_PID="" NGINX_PORT="" NGINX_SUITE=""
if has_server nginx; then
  cat >"$S/nginx-http.conf" <<EOF
  sendfile on;
EOF
  cat >"$S/nginx-server.conf" <<EOF
    ssl_certificate $S/tarrow-data/cert.pem;
    ssl_certificate_key $S/tarrow-data/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    $(bench_nginx_suite_conf "$TARROW_SUITE")
    root $S/nginx-root;
    client_max_body_size 0;
    client_body_temp_path $S/nginx-body;
    location / {
      dav_methods PUT DELETE;
    }
EOF
  bench_nginx_start "$S/nginx" "$S/nginx-server.conf" "$S/nginx-http.conf"
  NGINX_PID="$BENCH_NGINX_PID"
  NGINX_PORT="$BENCH_NGINX_PORT"
  NGINX_SUITE="$(bench_tls_suite "$NGINX_PORT")"
  # The workers (not root) write the body temp files and the store and read the store.
  worker="$(bench_children "$NGINX_PID")"
  worker="${worker%%$'\n'*}"
  wuid="$(awk '$1 == "Uid:" { print $2; exit }' "/proc/$worker/status" 2>/dev/null || true)"
  if [ -n "$wuid" ] && [ "$wuid" != 0 ]; then
    chown "$wuid" "$S/nginx-root" "$S/nginx-body"
    chmod 711 "$S"
  fi
  bench_log "nginx master pid $NGINX_PID on $BENCH_HOST:$NGINX_PORT (workers: $(bench_children "$NGINX_PID" | wc -l))"
fi
NGINX_URL="https://$BENCH_HOST:$NGINX_PORT"

# --- measure -----------------------------------------------------------------------------

CLK_TCK="$(getconf CLK_TCK)"
RESULTS="$S/results.tsv" # dir proto server secs bytes srv_cpu_s client_cpu_s other% hwm_kb extra check run
: >"$RESULTS"
PROBLEMS=()
HWM_RESETS=1

# The Tarrow's peak memory is read per transfer: VmHWM is started afresh before each one,
# after folding the peak so far into HWM_MAX_KB.
HWM_MAX_KB=0
reset_hwm() { # reset_hwm SERVER
  local k
  if [ "$1" = tarrow ]; then
    k="$(bench_mem_kb "$TARROW_PID" VmHWM)"
    if ((${k:-0} > HWM_MAX_KB)); then HWM_MAX_KB=$k; fi
  fi
  if [ "$HWM_RESETS" = 1 ]; then bench_reset_hwm "${T_PID[$1]}" || HWM_RESETS=0; fi
}

server_ticks() { # server_ticks SERVER: CPU ticks of the server (nginx: master + workers)
  if is_tarrow "$1"; then bench_cpu_ticks "${T_PID[$1]}"; else bench_cpu_tree_ticks "$NGINX_PID"; fi
}

# measure SERVER CMD...: runs CMD, timing it and the CPU used around it.
# Sets M_SECS, M_SRV_CPU, M_CLI_CPU, M_OTHER and M_RC (CMD's exit status).
measure() {
  local server="$1" c0 c1 m0 m1 s0 s1 t0 t1
  shift
  c0="$(server_ticks "$server")"
  m0="$(bench_machine_ticks)"
  bench_self_ticks
  s0="$BENCH_SELF_TICKS"
  t0="$(bench_now_ns)"
  M_RC=0
  "$@" || M_RC=$?
  t1="$(bench_now_ns)"
  bench_self_ticks
  s1="$BENCH_SELF_TICKS"
  m1="$(bench_machine_ticks)"
  c1="$(server_ticks "$server")"
  M_SECS="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
  M_SRV_CPU="$(awk -v a="$c0" -v b="$c1" -v t="$CLK_TCK" 'BEGIN { printf "%.2f", (b - a) / t }')"
  M_CLI_CPU="$(awk -v a="$s0" -v b="$s1" -v t="$CLK_TCK" 'BEGIN { printf "%.2f", (b - a) / t }')"
  # CPU used by neither the server, nor curl, nor this script, as a share of all cores.
  M_OTHER="$(awk -v m0="$m0" -v m1="$m1" -v s0="$s0" -v s1="$s1" -v a="$c0" -v b="$c1" '
    BEGIN { split(m0, x, " "); split(m1, y, " "); total = y[2] - x[2]
      o = (y[1] - x[1]) - (b - a) - (s1 - s0)
      if (total <= 0) print "-"; else printf "%.0f", (o < 0 ? 0 : o) * 100 / total }')"
}

# curl_run OUT_PREFIX CURL_ARGS...: curl bounded in time, its -w line to OUT_PREFIX.w and
# its errors to OUT_PREFIX.err.
curl_run() {
  local out="$1"
  shift
  timeout -k 5 "$((CASE_TIMEOUT + 10))" curl -sS -k --max-time "$CASE_TIMEOUT" \
    -w '%{http_code} %{http_version} %{size_upload} %{size_download}\n' "$@" \
    >"$out.w" 2>"$out.err"
}

json_field() { # json_field FILE NAME: a string or number field of a flat JSON object
  sed -n "s/.*\"$2\"[[:space:]]*:[[:space:]]*\"\{0,1\}\([^\",}]*\).*/\1/p;T;q" "$1"
}

record() { # record DIR PROTO SERVER EXTRA CHECK (the run is the measuring loop's $run)
  local hwm=""
  if is_tarrow "$3"; then hwm="$(bench_mem_kb "${T_PID[$3]}" VmHWM)"; fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$M_SECS" "$SIZE" \
    "$M_SRV_CPU" "$M_CLI_CPU" "$M_OTHER" "${hwm:--}" "$4" "${5//[$'\t\n']/ }" "$run" >>"$RESULTS"
}

problem() {
  PROBLEMS+=("$*")
  bench_log "PROBLEM: $*"
}

# Checks the -w line of a curl run: status, protocol, bytes. Sets CHECK ("ok" or why not).
check_curl() { # check_curl OUT_PREFIX PROTO WANT_CODES DIR
  local out="$1" proto="$2" codes="$3" dir="$4" code ver up down want_ver
  read -r code ver up down <"$out.w" 2>/dev/null || true
  want_ver=1.1
  [ "$proto" = h2 ] && want_ver=2
  CHECK=ok
  if [ "$M_RC" != 0 ]; then
    CHECK="curl exit $M_RC: $(head -c 200 "$out.err")"
  elif [[ " $codes " != *" ${code:-none} "* ]]; then
    CHECK="status ${code:-none}"
  elif [ "$ver" != "$want_ver" ]; then
    CHECK="HTTP/$ver negotiated"
  elif [ "$dir" = up ] && [ "${up%.*}" != "$SIZE" ]; then
    CHECK="sent ${up} bytes"
  elif [ "$dir" = down ] && [ "${down%.*}" != "$SIZE" ]; then
    CHECK="got ${down} bytes"
  fi
}

upload() { # upload SERVER PROTO
  local server="$1" proto="$2" out extra="" name
  out="$S/out/up-$proto-$server"
  if is_tarrow "$server"; then
    reset_hwm "$server"
    name="bench-$proto"
    bench_log "upload   $(proto_label "$proto") $(server_label "$server")"
    measure "$server" curl_run "$out" "$(proto_flag "$proto")" -b "${T_JAR[$server]}" -T "$SRC" -X POST \
      -o "$out.json" "${T_URL[$server]}/api/v1/images?name=$name"
    check_curl "$out" "$proto" 201 up
    T_ID[$server]="$(json_field "$out.json" id)"
    if [ "$CHECK" = ok ]; then
      local sha size
      sha="$(json_field "$out.json" sha256)"
      size="$(json_field "$out.json" size_bytes)"
      if [ "$sha" != "$SRC_SHA" ]; then
        CHECK="sha256 $sha"
        problem "upload $proto: the server reports sha256 '$sha', the file's is $SRC_SHA"
      elif [ "$size" != "$SIZE" ]; then
        CHECK="size_bytes $size"
        problem "upload $proto: the server reports size_bytes '$size', the file has $SIZE"
      elif [ -z "${T_ID[$server]}" ]; then
        CHECK="no id"
      else
        CHECK="sha256 ok"
      fi
    else
      problem "upload $proto to $(server_label "$server"): $CHECK ($(head -c 300 "$out.json" 2>/dev/null))"
    fi
  else
    bench_log "upload   $(proto_label "$proto") $(server_label "$server")"
    measure nginx curl_run "$out" "$(proto_flag "$proto")" -T "$SRC" -o "$out.body" \
      "$NGINX_URL/file-$proto.bin"
    check_curl "$out" "$proto" "201 204" up
    # nginx's PUT returns before the bytes reach the disk; the Tarrow's upload syncs the
    # file first. The time to sync nginx's stored file is shown beside (not added).
    local f="$S/nginx-root/file-$proto.bin" t0 t1
    if [ "$CHECK" = ok ]; then
      if [ "$(stat -c %s "$f" 2>/dev/null)" != "$SIZE" ]; then
        CHECK="stored size $(stat -c %s "$f" 2>/dev/null)"
      else
        t0="$(bench_now_ns)"
        sync "$f" || true
        t1="$(bench_now_ns)"
        extra="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
        CHECK="size ok"
      fi
    fi
    [ "$CHECK" = "size ok" ] || problem "PUT $proto to nginx: $CHECK"
  fi
  record up "$proto" "$server" "${extra:--}" "$CHECK"
}

download() { # download SERVER PROTO VERIFY(0|1)
  local server="$1" proto="$2" verify="$3" out url served
  out="$S/out/down-$proto-$server"
  if is_tarrow "$server"; then
    local id="${T_ID[$server]}"
    [ -n "$id" ] || { problem "download $proto from $(server_label "$server"): no image to fetch"; return 0; }
    reset_hwm "$server"
    url="${T_URL[$server]}/api/v1/images/$id/file"
    served="$(ls "$S/$server-data/store/images/$id".* 2>/dev/null | head -n 1)"
    set -- "$server" "$proto" "$verify" -b "${T_JAR[$server]}"
  else
    url="$NGINX_URL/file-$proto.bin"
    served="$S/nginx-root/file-$proto.bin"
    set -- "$server" "$proto" "$verify"
  fi
  shift 3
  # Both servers send from the page cache. nginx's PUT leaves its file there; the
  # Tarrow writes uploads around it, and the first read of a file then pays for filling
  # the cache (on some virtual machines more than the transfer itself).
  [ -n "$served" ] && cat "$served" >/dev/null
  bench_log "download $(proto_label "$proto") $(server_label "$server")"
  measure "$server" curl_run "$out" "$(proto_flag "$proto")" "$@" -o /dev/null "$url"
  check_curl "$out" "$proto" 200 down
  if [ "$CHECK" = ok ] && [ "$verify" = 1 ]; then
    # Again, outside the timed run: the bytes through sha256sum.
    local sha
    sha="$(timeout -k 5 "$((CASE_TIMEOUT + 10))" curl -sS -k --max-time "$CASE_TIMEOUT" \
      "$(proto_flag "$proto")" "$@" -o - "$url" | sha256sum | cut -d' ' -f1)" || true
    if [ "$sha" = "$SRC_SHA" ]; then CHECK="sha256 ok"; else
      CHECK="sha256 $sha"
      problem "download $proto from $(server_label "$server"): sha256 of the bytes is $sha, the file's $SRC_SHA"
    fi
  elif [ "$CHECK" = ok ]; then
    CHECK="size ok"
  else
    problem "download $proto from $(server_label "$server"): $CHECK"
  fi
  record down "$proto" "$server" - "$CHECK"
}

# A few byte ranges of the stored image against the file (cheap; once).
check_ranges() {
  local r rng first last n got
  for rng in "0-99" "1000-1999" "$((SIZE - 100))-" "-4096"; do
    r="$S/out/range.bin"
    got="$(curl -sSk --max-time 20 --http1.1 -b "$JAR" -r "$rng" -o "$r" -w '%{http_code}' \
      "$TARROW_URL/api/v1/images/${T_ID[tarrow]}/file")" || got="curl failed"
    case "$rng" in
      -*) n="${rng#-}"; first=$((SIZE - n)) ;;
      *-) first="${rng%-}"; n=$((SIZE - first)) ;;
      *) first="${rng%-*}"; last="${rng#*-}"; n=$((last - first + 1)) ;;
    esac
    if [ "$got" != 206 ] || ! cmp -s "$r" <(tail -c +"$((first + 1))" "$SRC" | head -c "$n"); then
      problem "range bytes=$rng of the stored image: status $got, bytes differ from the file's"
    fi
  done
  rm -f "$S/out/range.bin"
}

# One stored copy per server at a time.
remove_copies() { # remove_copies PROTO
  local kind code
  for kind in tarrow base; do
    has_server "$kind" && [ -n "${T_ID[$kind]}" ] || continue
    code="$(curl -sSk --max-time 30 -b "${T_JAR[$kind]}" -X DELETE -o /dev/null -w '%{http_code}' \
      "${T_URL[$kind]}/api/v1/images/${T_ID[$kind]}")" || code="curl failed"
    [ "$code" = 204 ] || problem "DELETE of image ${T_ID[$kind]} ($kind) answered $code"
    T_ID[$kind]=""
  done
  rm -f "$S/nginx-root/file-$1.bin"
}

START=$SECONDS
first_proto=1
for proto in "${PROTO_LIST[@]}"; do
  for ((run = 1; run <= REPEAT; run++)); do
    ((run == 1)) || remove_copies "$proto"
    # The servers take turns going first, so that neither always meets a machine the
    # other has just warmed (or left busy writing back).
    order=("${SERVER_LIST[@]}")
    if ((run % 2 == 0)); then
      order=()
      for ((i = ${#SERVER_LIST[@]} - 1; i >= 0; i--)); do order+=("${SERVER_LIST[i]}"); done
    fi
    for server in "${order[@]}"; do upload "$server" "$proto"; done
    if [ "$first_proto$run" = 11 ] && has_server tarrow && [ -n "${T_ID[tarrow]}" ]; then check_ranges; fi
    for server in "${order[@]}"; do
      v=$VERIFY_ALL
      [ "$first_proto$run" = 11 ] && v=1
      download "$server" "$proto" "$v"
    done
  done
  first_proto=0
  remove_copies "$proto"
done
ELAPSED=$((SECONDS - START))
TARROW_HWM_END="$(bench_mem_kb "$TARROW_PID" VmHWM)"
TARROW_RSS_END="$(bench_mem_kb "$TARROW_PID" VmRSS)"
NGINX_HWM_END="${NGINX_PID:+$(bench_mem_tree_kb "$NGINX_PID" VmHWM)}"
LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)"
for kind in tarrow base; do
  has_server "$kind" || continue
  kill -0 "${T_PID[$kind]}" 2>/dev/null || problem "the server ($kind, pid ${T_PID[$kind]}) died during the run"
done

# --- report ------------------------------------------------------------------------------

mbs() { awk -v n="$1" -v s="$2" 'BEGIN { if (s + 0 > 0) printf "%.0f", n / s / 1e6; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN { if (k == "" || k == "-") print "-"; else printf "%.1f", k / 1024 }'; }

echo
echo "Transfer of one $SIZE-byte file ($(awk -v n="$SIZE" 'BEGIN { printf "%.2f GiB", n / 1073741824 }')," \
  "non-compressible), curl as the client; $(nproc) CPUs shared by server and curl; ${ELAPSED}s of transfers"
echo "load average: $LOAD_BEFORE before, $LOAD_AFTER after (other work on the machine skews the figures)"
echo "server: $BENCH_SERVER_BIN${BASE_BIN:+; before: $BASE_BIN}"
echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'), worker_processes ${BENCH_NGINX_WORKERS:-auto}," \
  "WebDAV PUT, sendfile on (over TLS without kernel TLS nginx encrypts in user space)"
echo "scratch: $S ($FSTYPE, $(df -P "$S" | awk 'NR == 2 { print $1 }'))"
echo "TLS suite for an OpenSSL-default client: Tarrow ${TARROW_SUITE:-?}${NGINX_PID:+, nginx ${NGINX_SUITE:-?}}"
if [ -n "$NGINX_PID" ] && [ "$TARROW_SUITE" != "$NGINX_SUITE" ]; then
  echo "warning: the servers did not negotiate the same TLS suite"
fi

if [ "$LIMITS" = 1 ]; then
  echo
  echo "Machine limits (one core, 16 KiB blocks):"
  printf '  %-34s %8s MB/s\n' "openssl speed -evp sha256" "${LIM_SHA:--}"
  printf '  %-34s %8s MB/s\n' "openssl speed -evp aes-128-gcm" "${LIM_AES:--}"
  printf '  %-34s %8s MB/s\n' "disk write, dd $((DISK_BYTES >> 20)) MiB conv=fdatasync" "${LIM_DISK:--}"
  printf '  %-34s %8s MB/s of CPU time\n' "  the same write" "${LIM_DISK_CPU:--}"
  if [ -n "$LIM_SHA" ] && [ -n "$LIM_AES" ]; then
    printf '  %-34s %8s MB/s\n' "decrypt + SHA-256 on one core" \
      "$(awk -v a="$LIM_AES" -v s="$LIM_SHA" 'BEGIN { printf "%.0f", 1 / (1 / a + 1 / s) }')"
  fi
  if [ -n "$LIM_SHA" ] && [ -n "$LIM_AES" ] && [ -n "$LIM_DISK_CPU" ]; then
    LIM_ALL="$(awk -v a="$LIM_AES" -v s="$LIM_SHA" -v w="$LIM_DISK_CPU" 'BEGIN { printf "%.0f", 1 / (1 / a + 1 / s + 1 / w) }')"
    printf '  %-34s %8s MB/s\n' "decrypt + SHA-256 + write, one core" "$LIM_ALL"
  fi
fi

echo
printf '%-9s %-9s %-7s %3s %8s %8s %8s %8s %7s %10s  %s\n' transfer protocol server run "wall s" "MB/s" \
  "srv cpu" "cli cpu" "other%" "peak MiB" check
while IFS=$'\t' read -r dir proto server secs bytes scpu ccpu other hwm extra check run; do
  printf '%-9s %-9s %-7s %3s %8.2f %8s %8s %8s %7s %10s  %s\n' \
    "$([ "$dir" = up ] && echo upload || echo download)" "$(proto_label "$proto")" "$(server_label "$server")" \
    "$run" "$secs" "$(mbs "$bytes" "$secs")" "$scpu" "$ccpu" "$other" "$(mib "$hwm")" "$check"
  if [ "$extra" != - ]; then
    printf '%-9s %-9s %-7s %3s %8.2f %8s   (PUT then fsync of the stored file: +%.2f s)\n' "" "" "+fsync" "" \
      "$(awk -v a="$secs" -v b="$extra" 'BEGIN { print a + b }')" \
      "$(mbs "$bytes" "$(awk -v a="$secs" -v b="$extra" 'BEGIN { print a + b }')")" "$extra"
  fi
done <"$RESULTS"
echo "srv cpu: CPU seconds of the server (nginx: master + workers); cli cpu: curl and this script;"
echo "other%: share of the machine's CPU that went to neither; peak: the Tarrow's VmHWM during the" \
  "case$([ "$HWM_RESETS" = 1 ] || echo " (could not be reset: peak since start)")"
if awk -F'\t' '$8 != "-" && $8 + 0 > 10 { found = 1 } END { exit !found }' "$RESULTS"; then
  echo "warning: other work took more than 10% of the machine's CPU during some transfers (other%);" \
    "those figures are skewed"
fi

# Goals: ratio of the Tarrow's throughput to nginx's for the same transfer and protocol,
# each from the median of its runs.
median() { # median: of the numbers on standard input, "-" for none
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# median_of DIR PROTO SERVER FIELD: the median of one column over the transfers that passed
# their checks; an nginx upload's time includes the sync of its stored file, as the
# Tarrow's upload does.
median_of() {
  awk -F'\t' -v d="$1" -v p="$2" -v s="$3" -v f="$4" '$1 == d && $2 == p && $3 == s && $11 ~ /ok$/ {
    print ((f == 4 && $10 != "-") ? $4 + $10 : $f) }' "$RESULTS" | median
}
PEAK_KB="$HWM_MAX_KB"
if ((${TARROW_HWM_END:-0} > PEAK_KB)); then PEAK_KB=$TARROW_HWM_END; fi
echo
if has_server tarrow; then printf '%-42s %9s %9s %7s %8s  %s\n' goal "Tarrow" "nginx" ratio target met; fi
if has_server tarrow && has_server nginx; then
  for proto in "${PROTO_LIST[@]}"; do
    for dir in down up; do
      ts="$(median_of "$dir" "$proto" tarrow 4)"
      tn="$(median_of "$dir" "$proto" nginx 4)"
      case "$dir$proto" in
        downh1) goal="download $(proto_label "$proto") at least as fast" target=1.00 ;;
        downh2) goal="download $(proto_label "$proto") within 10 %" target=0.90 ;;
        up*) goal="upload $(proto_label "$proto") against PUT + fsync" target=1.00 ;;
      esac
      awk -v g="$goal" -v t="$ts" -v n="$tn" -v b="$SIZE" -v tg="$target" 'BEGIN {
        if (t == "-" || n == "-") { printf "%-42s %9s %9s %7s %8s  %s\n", g, "-", "-", "-", ">= " tg, "-"; exit }
        rt = b / t / 1e6; rn = b / n / 1e6; r = rt / rn
        printf "%-42s %4.0f MB/s %4.0f MB/s %7.2f %8s  %s\n", g, rt, rn, r, ">= " tg, (r >= tg ? "yes" : "NO") }'
    done
  done
fi
if has_server tarrow && has_server base; then
  for proto in "${PROTO_LIST[@]}"; do
    for dir in up down; do
      ts="$(median_of "$dir" "$proto" tarrow 4)"
      tb="$(median_of "$dir" "$proto" base 4)"
      goal="$([ "$dir" = up ] && echo upload || echo download) $(proto_label "$proto") against before"
      awk -v g="$goal" -v t="$ts" -v n="$tb" -v b="$SIZE" 'BEGIN {
        if (t == "-" || n == "-") { printf "%-42s %9s %9s %7s %8s  %s\n", g, "-", "-", "-", ">= 0.95", "-"; exit }
        rt = b / t / 1e6; rn = b / n / 1e6; r = rt / rn
        printf "%-42s %4.0f MB/s %4.0f MB/s %7.2f %8s  %s\n", g, rt, rn, r, ">= 0.95", (r >= 0.95 ? "yes" : "NO") }'
    done
  done
fi
if has_server tarrow && [ -n "${LIM_ALL:-}" ]; then
  # The server's CPU per GiB uploaded against the one-core decrypt + hash + write limit.
  for proto in "${PROTO_LIST[@]}"; do
    scpu="$(median_of up "$proto" tarrow 6)"
    [ "$scpu" != - ] || continue
    awk -v c="$scpu" -v l="$(proto_label "$proto")" -v lim="$LIM_ALL" -v b="$SIZE" '
      BEGIN {
        cpu = c / (b / 1073741824); limit = 1073741824 / (lim * 1e6); r = cpu / limit
        printf "%-42s %6.2f s/GiB %6.2f s/GiB %4.2f %8s  %s\n", "upload " l " server CPU per GiB", cpu, limit, r, "<= 1.50",
          (r <= 1.5 ? "yes" : "NO") }'
  done
fi
if has_server tarrow; then
  awk -v k="$PEAK_KB" 'BEGIN { printf "%-42s %6.1f MiB %9s %7s %8s  %s\n", "Tarrow peak memory (VmHWM)", k / 1024, "", "", "< 64 MiB",
    (k < 65536 ? "yes" : "NO") }'
fi
echo "Tarrow memory: VmHWM $(mib "$TARROW_HWM_START") MiB after start-up, VmRSS $(mib "$TARROW_RSS_END") MiB at the end${NGINX_HWM_END:+;" nginx VmHWM (master + workers) $(mib "$NGINX_HWM_END") MiB"}"

if ((${#PROBLEMS[@]} > 0)); then
  echo
  echo "PROBLEMS:"
  printf '  %s\n' "${PROBLEMS[@]}"
fi
if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "curl output, logs and configs: $S"; fi
