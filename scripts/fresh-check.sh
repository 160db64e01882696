#!/usr/bin/env bash
# Runs the README's test command as a newcomer would: in a fresh Debian 12 root
# (debootstrap minbase plus git and ca-certificates), on a clone of the committed tree
# (HEAD; uncommitted changes are not part of it), with nothing installed by hand.
#
# The minbase root is made once and kept outside the clone (FRESH_CACHE, default
# /var/cache/tarrow-fresh-check); every run works on a new copy of it, which is
# removed afterwards (FRESH_KEEP=1 keeps it). The root gets the host's package
# sources, apt settings, resolver and local CA certificates, so that it reaches the
# same package registries the host does. Needs root (debootstrap, chroot, mounts).
#
# Usage: scripts/fresh-check.sh [command run in the clone, default: bash scripts/test.sh]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cmd="${*:-bash scripts/test.sh}"
cache="${FRESH_CACHE:-/var/cache/tarrow-fresh-check}"
base="$cache/bookworm-minbase"

[ "$(id -u)" -eq 0 ] || { echo "fresh-check: run as root (debootstrap, chroot and mounts need it)" >&2; exit 1; }

phase_names=()
phase_secs=()
phase() {  # phase NAME COMMAND...: runs and times one phase
  local name="$1" start=$SECONDS rc=0
  shift
  echo "== fresh-check: $name"
  "$@" || rc=$?
  phase_names+=("$name")
  phase_secs+=($((SECONDS - start)))
  return "$rc"
}

# The Debian mirror the host's apt uses (deb822 or one-line sources).
host_mirror() {
  local m=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ {print $2; exit}' /etc/apt/sources.list)
  fi
  echo "${FRESH_MIRROR:-$m}"
}

make_base() {
  if [ -x "$base/usr/bin/git" ]; then
    echo "using the cached root $base"
    return
  fi
  if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  local mirror
  mirror=$(host_mirror)
  [ -n "$mirror" ] || { echo "fresh-check: no Debian mirror in the host's apt sources; set FRESH_MIRROR" >&2; exit 1; }
  rm -rf "$base.new"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=git,ca-certificates bookworm "$base.new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
  mv "$base.new" "$base"
}

root=""
cleanup() {
  if [ -n "$root" ] && [ -z "${FRESH_KEEP:-}" ]; then rm -rf "$root"; fi
}
trap cleanup EXIT

make_copy() {
  root=$(mktemp -d "$cache/run.XXXXXX")
  cp -a "$base/." "$root/"
  # What the host uses to reach its package registries.
  rm -f "$root/etc/apt/sources.list"
  cp -a /etc/apt/sources.list* "$root/etc/apt/" 2>/dev/null || true
  find "$root/etc/apt/sources.list.d" -type f ! -name '*.sources' ! -name '*.list' -delete 2>/dev/null || true
  cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null 2>&1 || true
  fi
  git clone -q --no-local "$top" "$root/work/tarrow"
  git -C "$root/work/tarrow" log -1 --format='clone of %h %s'
}

# The test command inside the root, in a mount namespace of its own so that nothing
# stays mounted when it ends.
run_inside() {
  unshare --mount --propagation private bash -euo pipefail -c '
    root="$1"; cmd="$2"
    mount -t proc proc "$root/proc"
    mount -t sysfs sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o size=2g tmpfs "$root/dev/shm"
    mount -t tmpfs tmpfs "$root/tmp"
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c "cd /work/tarrow && $cmd"
  ' _ "$root" "$cmd"
}

phase "fresh root (debootstrap, cached)" make_base
phase "copy and clone" make_copy
status=0
phase "test command: $cmd" run_inside || status=$?

echo
echo "fresh-check phase times:"
for i in "${!phase_names[@]}"; do
  printf '  %-50s %6d s\n' "${phase_names[$i]}" "${phase_secs[$i]}"
done
if [ "$status" -ne 0 ]; then echo "fresh-check: FAILED (status $status)"; else echo "fresh-check: passed"; fi
exit "$status"
