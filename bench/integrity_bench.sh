#!/usr/bin/env bash
# Integrity benchmark:
#
# 1. This machine's one-core SHA-256 speed (`openssl speed -evp sha256`, and sha256sum
#    of a file in the page cache, which reads as well) against POST
#    /api/v1/images/{id}/verify of the same files (MiB/s, ratio).
# 2. A deploy wave: 16 clients downloading images at once, alone and while the scrub
#    runs (aggregate MiB/s, the loss in %).
# 3. The throttled scrub: the read rate of each file it verified, from the
#    verified_at of consecutive files, against the rate set in config.json.
#
#   bench/integrity_bench.sh                               # 4 images of 512 MiB, 64 MiB/s
#   bench/integrity_bench.sh --images 3 --size-mib 256 --rate 32 --no-build
#
# The files are made in a scratch directory (TMPDIR) and removed at the end (unless
# --keep); they stay in the page cache, so the figures are of hashing and serving, not
# of the disk. Loopback only; never fails on a time.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF'
usage: bench/integrity_bench.sh [options]

      --images N      images in the store                (BENCH_IMAGES, 4)
      --size-mib N    the size of each in MiB            (BENCH_IMAGE_MIB, 512)
      --rate N        the scrub's read rate in MiB/s     (BENCH_SCRUB_RATE, 64)
      --clients N     downloads in the deploy wave       (BENCH_CLIENTS, 16)
      --no-build      use the existing build (BENCH_BUILD_DIR or build-bench)
      --keep          keep the scratch directory
  -h, --help
EOF
}

IMAGES="${BENCH_IMAGES:-4}"
IMAGE_MIB="${BENCH_IMAGE_MIB:-512}"
RATE="${BENCH_SCRUB_RATE:-64}"
CLIENTS="${BENCH_CLIENTS:-16}"
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    --images) IMAGES="$2"; shift 2 ;;
    --size-mib) IMAGE_MIB="$2"; shift 2 ;;
    --rate) RATE="$2"; shift 2 ;;
    --clients) CLIENTS="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

bench_prepare "$BUILD" curl openssl sha256sum python3 timeout
bench_scratch
S="$BENCH_SCRATCH"
PASSWORD="bench password 1"
mibps() { awk -v m="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", m / ((b - a) / 1e9) }'; }
TOTAL_MIB=$((IMAGES * IMAGE_MIB))

# ---- the library: images stored long ago, so that all are due for the scrub ---------------

data="$S/data"
mkdir -p "$data/store/images" "$data/store/drivers"
bench_log "writing $IMAGES images of $IMAGE_MIB MiB"
catalog="["
ids=()
for ((i = 1; i <= IMAGES; i++)); do
  id="$(printf '%012x' "$i")"
  ids+=("$id")
  f="$data/store/images/$id.wim"
  dd if=/dev/urandom of="$f" bs=1M count="$IMAGE_MIB" status=none
  sha="$(sha256sum "$f" | cut -d' ' -f1)"
  [ "$i" -gt 1 ] && catalog+=","
  catalog+="{\"id\":\"$id\",\"name\":\"image $i\",\"size_bytes\":$((IMAGE_MIB << 20)),\"sha256\":\"$sha\",\"created_at\":\"2026-01-01T00:00:0${i: -1}Z\"}"
done
printf '%s]' "$catalog" >"$data/store/catalog.json"
cat "$data"/store/images/*.wim >/dev/null  # in the page cache

start_admin() {  # start_admin CONFIG_JSON: server up with that config.json, COOKIE and URL set
  printf '%s' "$1" >"$data/config.json"
  bench_server_start "$data" "$S/server.log"
  URL="https://$BENCH_HOST:$BENCH_SERVER_PORT"
  local hdr="$S/login.headers" route=setup
  [ -f "$data/auth.json" ] && route=login
  curl -sSk --max-time 30 -D "$hdr" -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data "{\"password\":\"$PASSWORD\"}" "$URL/api/v1/auth/$route" || bench_die "password $route failed"
  COOKIE="$(sed -n 's/^[Ss]et-[Cc]ookie: \(ostrevaine_session=[0-9a-f]*\).*/\1/p' "$hdr")"
  [ -n "$COOKIE" ] || bench_die "no session cookie from the $route"
}

# ---- 1. SHA-256 on one core against verification ------------------------------------------

bench_log "openssl speed -evp sha256 (one core)"
ossl="$(openssl speed -evp sha256 -bytes 4194304 -seconds 3 2>/dev/null |
  awk '/^(sha256|SHA256|SHA2-256)/ { v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 / 1048576 }')"
[ -n "$ossl" ] || bench_die "no figure from openssl speed"
f1="$data/store/images/${ids[0]}.wim"
s0="$(bench_now_ns)"
sha256sum "$f1" >/dev/null
s1="$(bench_now_ns)"
sum_rate="$(mibps "$IMAGE_MIB" "$s0" "$s1")"

start_admin '{"scrub_interval_days": 0}'
bench_log "verifying every image through the API"
v0="$(bench_now_ns)"
for id in "${ids[@]}"; do
  r="$(curl -sSk --max-time 600 -b "$COOKIE" -X POST "$URL/api/v1/images/$id/verify")"
  grep -q '"integrity":"ok"' <<<"$r" || bench_die "verify of $id: $r"
done
v1="$(bench_now_ns)"
verify_rate="$(mibps "$TOTAL_MIB" "$v0" "$v1")"

# ---- 2. a deploy wave, alone and during the scrub -----------------------------------------

wave() {  # wave: CLIENTS downloads at once, round robin over the images; prints MiB/s
  local w0 w1 i pids=()
  w0="$(bench_now_ns)"
  for ((i = 0; i < CLIENTS; i++)); do
    curl -sSk --max-time 600 -b "$COOKIE" -o /dev/null "$URL/api/v1/images/${ids[$((i % IMAGES))]}/file" &
    pids+=("$!")
  done
  for i in "${pids[@]}"; do wait "$i" || bench_die "a download of the wave failed"; done
  w1="$(bench_now_ns)"
  mibps $((CLIENTS * IMAGE_MIB)) "$w0" "$w1"
}
bench_log "deploy wave of $CLIENTS clients without a scrub"
wave >/dev/null  # warm-up
wave_alone="$(wave)"
bench_server_stop

# Due again: the verifications above are forgotten.
python3 - "$data/store/catalog.json" <<'EOF'
import json, sys
p = sys.argv[1]
cat = json.load(open(p))
for e in cat:
    e.pop("verified_at", None); e.pop("integrity", None)
json.dump(cat, open(p, "w"), indent=2)
EOF
start_admin "{\"scrub_interval_days\": 1, \"scrub_rate_mib_s\": $RATE}"
bench_log "deploy wave of $CLIENTS clients while the scrub reads at $RATE MiB/s"
wave_scrub="$(wave)"

# ---- 3. the throttled scrub ---------------------------------------------------------------

bench_log "waiting for the scrub to verify every image (about $((TOTAL_MIB / RATE)) s)"
deadline=$(($(date +%s) + TOTAL_MIB / RATE * 3 + 60))
while :; do
  n="$(curl -sSk --max-time 30 -b "$COOKIE" "$URL/api/v1/images" | { grep -o '"verified_at"' || true; } | wc -l)"
  [ "$n" -ge "$IMAGES" ] && break
  [ "$(date +%s)" -lt "$deadline" ] || bench_die "the scrub verified only $n of $IMAGES images"
  sleep 1
done
curl -sSk --max-time 30 -b "$COOKIE" "$URL/api/v1/images" >"$S/images.json"
rates="$(python3 - "$S/images.json" "$IMAGE_MIB" "$RATE" <<'EOF'
import json, sys
from datetime import datetime
imgs, mib, rate = json.load(open(sys.argv[1])), int(sys.argv[2]), float(sys.argv[3])
def t(s):
    s = s.rstrip("Z")
    if "." in s:
        a, b = s.split(".")
        s = a + "." + (b + "000000")[:6]
    return datetime.fromisoformat(s).timestamp()
times = sorted(t(i["verified_at"]) for i in imgs)
per = [mib / (b - a) for a, b in zip(times, times[1:])]
if not per:
    print("only one file: no rate between two verifications"); sys.exit()
worst = max(abs(p - rate) / rate for p in per)
print("per file " + ", ".join("%.1f" % p for p in per) + " MiB/s; mean %.1f MiB/s; largest deviation %.1f %%"
      % (sum(per) / len(per), worst * 100))
EOF
)"
bench_server_stop

loss="$(awk -v a="$wave_alone" -v b="$wave_scrub" 'BEGIN { printf "%.1f", (a - b) * 100 / a }')"
echo
echo "integrity ($IMAGES images of $IMAGE_MIB MiB, page cache; load before: $LOAD_BEFORE)"
printf '  %-44s %8s MiB/s\n' "SHA-256, one core (openssl speed, 4 MiB)" "$ossl"
printf '  %-44s %8s MiB/s\n' "sha256sum of one image" "$sum_rate"
printf '  %-44s %8s MiB/s   %s x openssl, %s x sha256sum\n' "verify (POST .../verify, one at a time)" "$verify_rate" \
  "$(awk -v a="$verify_rate" -v b="$ossl" 'BEGIN { printf "%.2f", a / b }')" \
  "$(awk -v a="$verify_rate" -v b="$sum_rate" 'BEGIN { printf "%.2f", a / b }')"
printf '  %-44s %8s MiB/s\n' "deploy wave, $CLIENTS clients, no scrub" "$wave_alone"
printf '  %-44s %8s MiB/s   %s %% lost\n' "deploy wave during the scrub ($RATE MiB/s)" "$wave_scrub" "$loss"
printf '  %-44s %s\n' "scrub at $RATE MiB/s" "$rates"
