#!/usr/bin/env bash
# Storage benchmark, two parts:
#
# 1. Migration: a store of 20 images totalling 4 GiB (by default) is moved with
#    POST /api/v1/storage {"migrate": true} to another directory on the same volume,
#    beside `cp` of the same files, alone and followed by `sync` of the copies (a
#    migration syncs every file before it writes the catalogs, so cp alone is less
#    work). Prints MiB/s of each and the ratios.
# 2. Backup: GET /api/v1/backup of a data directory whose events.ndjson holds 1,000,000
#    events (bench/events_gen.cpp). Prints the time, MiB/s of the log, the zip's size,
#    the server's peak resident set during the download, and how ping requests sent
#    meanwhile were served (count and slowest).
#
#   bench/storage_bench.sh                         # 4 GiB, 1,000,000 events: a few minutes
#   bench/storage_bench.sh --size-mib 1024 --events 100000 --no-build
#
# The files are made in a scratch directory (TMPDIR) and removed at the end (unless
# --keep). The volume must hold three times the store size; with less room the size is
# reduced and the run says so. Loopback only; never fails on a time.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF'
usage: bench/storage_bench.sh [options]

      --images N      images in the store                  (BENCH_IMAGES, 20)
      --size-mib N    their total size in MiB              (BENCH_STORE_MIB, 4096)
      --events N      events in the backed-up audit log    (BENCH_EVENTS, 1000000)
      --no-build      use the existing build (BENCH_BUILD_DIR or build-bench)
      --keep          keep the scratch directory
  -h, --help
EOF
}

IMAGES="${BENCH_IMAGES:-20}"
STORE_MIB="${BENCH_STORE_MIB:-4096}"
EVENTS="${BENCH_EVENTS:-1000000}"
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    --images) IMAGES="$2"; shift 2 ;;
    --size-mib) STORE_MIB="$2"; shift 2 ;;
    --events) EVENTS="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

bench_prepare "$BUILD" curl c++ python3 timeout
bench_scratch
S="$BENCH_SCRATCH"
PASSWORD="bench password 1"
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }
mibps() { awk -v m="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", m / ((b - a) / 1e9) }'; }

# Room for the store, the cp copy and the migrated copy, with 1 GiB to spare.
avail_mib=$(($(df -Pk "$S" | awk 'NR == 2 { print $4 }') / 1024))
if ((avail_mib < 3 * STORE_MIB + 1024)); then
  STORE_MIB=$(((avail_mib - 1024) / 3 / IMAGES * IMAGES))
  ((STORE_MIB >= IMAGES)) || bench_die "not enough free space in $S"
  bench_log "only $avail_mib MiB free: the store is reduced to $STORE_MIB MiB"
fi
PER_MIB=$((STORE_MIB / IMAGES))

start_admin() {  # start_admin DATA_DIR: server up, password set, COOKIE and URL set
  bench_server_start "$1" "$S/server.log"
  URL="https://$BENCH_HOST:$BENCH_SERVER_PORT"
  local hdr="$S/setup.headers"
  curl -sSk --max-time 30 -D "$hdr" -o /dev/null -X POST -H 'Content-Type: application/json' --data "{\"password\":\"$PASSWORD\"}" \
    "$URL/api/v1/auth/setup" || bench_die "password setup failed"
  COOKIE="$(sed -n 's/^[Ss]et-[Cc]ookie: \(ostrevaine_session=[0-9a-f]*\).*/\1/p' "$hdr")"
  [ -n "$COOKIE" ] || bench_die "no session cookie from the setup"
}

# ---- 1. migration against cp --------------------------------------------------------------

data="$S/data"
mkdir -p "$data/store/images" "$data/store/drivers"
bench_log "writing $IMAGES images of $PER_MIB MiB"
catalog="["
for ((i = 1; i <= IMAGES; i++)); do
  id="$(printf '%012x' "$i")"
  dd if=/dev/urandom of="$data/store/images/$id.wim" bs=1M count="$PER_MIB" status=none
  [ "$i" -gt 1 ] && catalog+=","
  catalog+="{\"id\":\"$id\",\"name\":\"image $i\",\"size_bytes\":$((PER_MIB << 20)),\"created_at\":\"2026-01-01T00:00:$(printf '%02d' $((i % 60)))Z\"}"
done
printf '%s]' "$catalog" >"$data/store/catalog.json"
sync

bench_log "cp of the same files, then the same with a sync of the copies"
mkdir -p "$S/cp-copy"
c0="$(bench_now_ns)"
cp "$data"/store/images/*.wim "$S/cp-copy/"
c1="$(bench_now_ns)"
rm -rf "$S/cp-copy"
sync
mkdir -p "$S/cp-copy"
t0="$(bench_now_ns)"
cp "$data"/store/images/*.wim "$S/cp-copy/"
sync "$S/cp-copy"/*.wim
t1="$(bench_now_ns)"
rm -rf "$S/cp-copy"
sync

start_admin "$data"
bench_log "migrating"
t2="$(bench_now_ns)"
reply="$(curl -sSk --max-time 3600 -b "$COOKIE" -X POST -H 'Content-Type: application/json' --data "{\"path\":\"$S/moved\",\"migrate\":true}" \
  "$URL/api/v1/storage")"
t3="$(bench_now_ns)"
grep -q "\"image_count\":$IMAGES," <<<"$reply" || bench_die "migration failed: $reply"

# ---- 2. backup of a large audit log ---------------------------------------------------------

bench_log "generating $EVENTS events"
c++ -O2 -std=c++20 -o "$S/events_gen" "$BENCH_ROOT/bench/events_gen.cpp" || bench_die "generator build failed"
"$S/events_gen" "$EVENTS" 5000 >"$data/events.ndjson"
log_bytes="$(stat -c %s "$data/events.ndjson")"
cat "$data/events.ndjson" >/dev/null  # page cache, as for a log in daily use

rss_before="$(bench_mem_kb "$BENCH_SERVER_PID" VmRSS)"
bench_reset_hwm "$BENCH_SERVER_PID" || bench_log "cannot reset VmHWM: the peak includes start-up"
curl -sSk --max-time 600 -b "$COOKIE" -o "$S/backup.zip" "$URL/api/v1/backup" &
backup_pid=$!
t4="$(bench_now_ns)"
pings=0 slowest=0
while kill -0 "$backup_pid" 2>/dev/null; do
  t="$(curl -sSk --max-time 10 -o /dev/null -w '%{http_code} %{time_total}' "$URL/api/v1/ping" || true)"
  if [ "${t%% *}" = 200 ]; then
    pings=$((pings + 1))
    slowest="$(awk -v a="$slowest" -v b="${t#* }" 'BEGIN { print (b > a ? b : a) }')"
  fi
done
wait "$backup_pid" || bench_die "backup download failed"
t5="$(bench_now_ns)"
peak="$(bench_mem_kb "$BENCH_SERVER_PID" VmHWM)"
python3 - "$S/backup.zip" "$log_bytes" <<'EOF' || bench_die "the backup does not read back"
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
assert z.getinfo("data/events.ndjson").file_size == int(sys.argv[2])
EOF

echo
echo "Storage benchmark ($(nproc) cores, load before: $LOAD_BEFORE; other work on the machine skews these figures)"
printf '  migration of %d images, %d MiB, same volume:\n' "$IMAGES" "$STORE_MIB"
printf '    cp             %7s s  %6s MiB/s\n' "$(secs "$c0" "$c1")" "$(mibps "$STORE_MIB" "$c0" "$c1")"
printf '    cp + sync      %7s s  %6s MiB/s\n' "$(secs "$t0" "$t1")" "$(mibps "$STORE_MIB" "$t0" "$t1")"
printf '    migrate        %7s s  %6s MiB/s\n' "$(secs "$t2" "$t3")" "$(mibps "$STORE_MIB" "$t2" "$t3")"
ratio() { awk -v c="$1" -v m="$((t3 - t2))" 'BEGIN { printf "%.2f", c / m }'; }
printf '    migrate speed / cp + sync %s x, / cp %s x  (goal: at least 0.9)\n' "$(ratio $((t1 - t0)))" \
  "$(ratio $((c1 - c0)))"
printf '  backup with %d events (events.ndjson %d MiB):\n' "$EVENTS" "$((log_bytes >> 20))"
printf '    time           %7s s  %6s MiB/s of log, zip %d MiB\n' "$(secs "$t4" "$t5")" \
  "$(mibps "$((log_bytes >> 20))" "$t4" "$t5")" "$(($(stat -c %s "$S/backup.zip") >> 20))"
printf '    server memory  %s before, peak %s during (goal: under 64 MiB)\n' "$(bench_fmt_kb "$rss_before")" \
  "$(bench_fmt_kb "$peak")"
printf '    meanwhile      %d pings answered, slowest %s s\n' "$pings" "$slowest"
