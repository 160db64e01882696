#!/usr/bin/env bash
# Capture and servicing benchmark. Files a staged direct capture (POST
# /api/v1/captures/<id>/complete: hash the staged capture.wim, move it into the store on
# the same volume, rewrite the catalog) and compares its throughput with the machine's
# SHA-256 speed and with the upload path (POST /api/v1/images of the same file over
# TLS). Then services an image with a package zip (POST /api/v1/images/<id>/service)
# and reports the server's peak memory during that run. net.exe, icacls.exe and
# dism.exe are small fakes that succeed at once, so only the server's own work is
# measured. Loopback only; prints figures, never fails on a time. See bench/README.md.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  cat <<'EOF2'
usage: bench/capture_bench.sh [options]

  -s, --size SIZE        staged capture size: bytes or 512M, 2G ...  (BENCH_SIZE, 2G)
  -z, --zip-size SIZE    package zip size                             (BENCH_ZIP_SIZE, 1G)
      --timeout S        upper bound on one request, seconds          (BENCH_CASE_TIMEOUT, 600)
      --no-build         use the existing build (BENCH_BUILD_DIR or build-bench)
      --keep             keep the scratch directory
  -h, --help

The scratch directory (TMPDIR or /tmp) holds the file, the store and the server's
temporary files: it should be on the disk being measured, not on tmpfs.
EOF2
}

SIZE_ARG="${BENCH_SIZE:-2G}"
ZIP_ARG="${BENCH_ZIP_SIZE:-1G}"
CASE_TIMEOUT="${BENCH_CASE_TIMEOUT:-600}"
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    -s | --size) SIZE_ARG="$2"; shift 2 ;;
    -z | --zip-size) ZIP_ARG="$2"; shift 2 ;;
    --timeout) CASE_TIMEOUT="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) BENCH_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
SIZE="$(bench_parse_size "$SIZE_ARG")" || bench_die "bad size '$SIZE_ARG'"
ZIP_SIZE="$(bench_parse_size "$ZIP_ARG")" || bench_die "bad zip size '$ZIP_ARG'"

bench_prepare "$BUILD" curl openssl sha256sum c++
bench_scratch
S="$BENCH_SCRATCH"
mkdir -p "$S/data" "$S/tools" "$S/tmp" "$S/out"
avail_kb="$(df -Pk "$S" | awk 'NR == 2 { print $4 }')"
need_kb=$(((SIZE * 3 + ZIP_SIZE * 3) / 1024 + 1048576))
((avail_kb > need_kb)) || bench_die "not enough space in $S: $((avail_kb / 1024)) MiB free, about $((need_kb / 1024)) MiB needed"

# Fake system tools, first on the server's search path; dism.exe changes the WIM on a
# commit as the real one would.
for t in net.exe icacls.exe; do printf '#!/bin/sh\nexit 0\n' >"$S/tools/$t"; done
cat >"$S/tools/dism.exe" <<EOF2
#!/bin/sh
case "\$1" in
  /Mount-Image) printf '%s' "\${2#/ImageFile:}" > "$S/tools/mounted" ;;
  /Unmount-Image) [ "\$3" = /Commit ] && printf ' serviced' >> "\$(cat "$S/tools/mounted")" ;;
esac
exit 0
EOF2
chmod 755 "$S/tools/"*
c++ -O2 -std=c++20 -o "$S/zip_gen" "$BENCH_ROOT/bench/zip_gen.cpp" -lzip || bench_die "zip_gen build failed"

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }
mbs() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / ((b - a) / 1e9) / 1e6 }'; }
make_file() { # make_file PATH SIZE: incompressible bytes
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -K 00112233445566778899aabbccddeeff \
    -iv 00000000000000000000000000000000 -nosalt >"$1" || bench_die "making $1 failed"
}

bench_log "making a $SIZE-byte capture and a $ZIP_SIZE-byte package"
SRC="$S/capture.bin"
make_file "$SRC" "$SIZE"
SRC_SHA="$(sha256sum "$SRC" | cut -d' ' -f1)"
make_file "$S/KB5000001.cab" "$ZIP_SIZE"
"$S/zip_gen" "$S/packages.zip" KB5000001.cab "$S/KB5000001.cab" || bench_die "making the zip failed"
rm -f "$S/KB5000001.cab"

LIM_SHA="$(openssl speed -evp sha256 -seconds 1 -bytes 16384 -mr 2>/dev/null |
  awk -F: '/^\+F:/ { printf "%.0f", $4 / 1e6; exit }')"

export PATH="$S/tools:$PATH" TMPDIR="$S/tmp" TEST_CAPTURE_DROP_TOOLS=net.exe  # drops made as on Windows, with the stand-ins
bench_server_start "$S/data" "$S/server.log"
PID="$BENCH_SERVER_PID"
URL="https://$BENCH_HOST:$BENCH_SERVER_PORT"
JAR="$S/cookies.txt"
curl -sSk --max-time 20 -c "$JAR" -o /dev/null -H 'Content-Type: application/json' --data '{"password":"bench-capture-password"}' \
  "$URL/api/v1/auth/setup" || bench_die "setup failed"
api() { curl -sSk --max-time "$CASE_TIMEOUT" -b "$JAR" "$@"; }
json_field() { sed -n "s/.*\"$1\":\"\\{0,1\\}\\([^\",]*\\).*/\\1/p" "$2"; }

# --- the upload path: the same bytes through TLS, hashed and synced --------------------
bench_log "upload of the file (POST /api/v1/images)"
t0="$(bench_now_ns)"
api -T "$SRC" -X POST -o "$S/out/upload.json" "$URL/api/v1/images?name=upload" || bench_die "upload failed"
t1="$(bench_now_ns)"
UP_MBS="$(mbs "$SIZE" "$t0" "$t1")" UP_S="$(secs "$t0" "$t1")"
[ "$(json_field sha256 "$S/out/upload.json")" = "$SRC_SHA" ] || bench_die "upload digest mismatch"
api -X DELETE -o /dev/null "$URL/api/v1/images/$(json_field id "$S/out/upload.json")"

# --- the capture completion ------------------------------------------------------------
api -X POST -o "$S/out/begin.json" -H 'Content-Type: application/json' --data '{"name":"bench capture"}' "$URL/api/v1/captures" || bench_die "begin failed"
CID="$(json_field id "$S/out/begin.json")"
[ -n "$CID" ] || bench_die "begin answered $(cat "$S/out/begin.json")"
STAGED="$S/data/store/incoming/$CID/capture.wim"
bench_log "staging the capture (as the share would) in $STAGED"
cp "$SRC" "$STAGED"
sync "$STAGED" # on disk, as a capture written over SMB long since is
# The same hash outside the server, from the page cache as the server reads it: the
# limit the completion is measured against, under the machine's load of the moment.
t0="$(bench_now_ns)"
openssl dgst -sha256 "$STAGED" >/dev/null || bench_die "openssl dgst failed"
t1="$(bench_now_ns)"
DGST_MBS="$(mbs "$SIZE" "$t0" "$t1")" DGST_S="$(secs "$t0" "$t1")"
bench_reset_hwm "$PID" || true
bench_log "completing the capture (POST /api/v1/captures/$CID/complete)"
t0="$(bench_now_ns)"
api -X POST -o "$S/out/complete.json" "$URL/api/v1/captures/$CID/complete" || bench_die "complete failed"
t1="$(bench_now_ns)"
CAP_MBS="$(mbs "$SIZE" "$t0" "$t1")" CAP_S="$(secs "$t0" "$t1")"
CAP_HWM="$(bench_mem_kb "$PID" VmHWM)"
[ "$(json_field sha256 "$S/out/complete.json")" = "$SRC_SHA" ] || bench_die "capture digest mismatch: $(cat "$S/out/complete.json")"
IMG="$(json_field id "$S/out/complete.json")"

# --- servicing with a large package zip ------------------------------------------------
# The image serviced is a small one, so that the run is the upload and the extraction.
echo wim >"$S/small.wim"
api -T "$S/small.wim" -X POST -o "$S/out/small.json" "$URL/api/v1/images?name=small" || bench_die "upload failed"
SMALL="$(json_field id "$S/out/small.json")"
api -X DELETE -o /dev/null "$URL/api/v1/images/$IMG"
bench_reset_hwm "$PID" || true
bench_log "servicing with the package zip (POST /api/v1/images/$SMALL/service)"
t0="$(bench_now_ns)"
code="$(api -T "$S/packages.zip" -X POST -o "$S/out/service.json" -w '%{http_code}' \
  "$URL/api/v1/images/$SMALL/service")" || bench_die "service failed"
t1="$(bench_now_ns)"
[ "$code" = 200 ] || bench_die "service answered $code: $(cat "$S/out/service.json")"
SVC_S="$(secs "$t0" "$t1")" SVC_MBS="$(mbs "$ZIP_SIZE" "$t0" "$t1")"
SVC_HWM="$(bench_mem_kb "$PID" VmHWM)"
left="$(find "$S/tmp" -mindepth 1 | wc -l)"

printf '\n%-44s %10s %8s\n' "" "MB/s" "seconds"
printf '%-44s %10s %8s\n' "SHA-256, one core (openssl speed)" "${LIM_SHA:-?}" ""
printf '%-44s %10s %8s\n' "SHA-256 of the staged file (openssl dgst)" "$DGST_MBS" "$DGST_S"
printf '%-44s %10s %8s\n' "upload of $SIZE bytes (TLS, hash, fsync)" "$UP_MBS" "$UP_S"
printf '%-44s %10s %8s\n' "capture completion of $SIZE bytes" "$CAP_MBS" "$CAP_S"
printf '%-44s %10s %8s\n' "servicing with a $ZIP_SIZE-byte zip" "$SVC_MBS" "$SVC_S"
printf '\ncapture completion / SHA-256 of the file: %s   capture completion / upload: %s\n' \
  "$(awk -v a="$CAP_MBS" -v b="$DGST_MBS" 'BEGIN { printf "%.2f", a / b }')" \
  "$(awk -v a="$CAP_MBS" -v b="$UP_MBS" 'BEGIN { printf "%.2f", a / b }')"
printf 'peak memory (VmHWM): capture completion %s, servicing run %s (goal: under 64 MiB)\n' \
  "$(bench_fmt_kb "$CAP_HWM")" "$(bench_fmt_kb "$SVC_HWM")"
printf 'entries left in the temporary directory after servicing: %s\n' "$left"
