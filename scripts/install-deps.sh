#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent; run as root (or with sudo
# available) on Debian 12.
#
#   install-deps.sh          what building and running the server need, nothing more
#                            (scripts/run.sh: this may be a production server)
#   install-deps.sh --test   also every tool the tests and benchmarks use: GoogleTest,
#                            libcurl, Chromium, Node.js and npm, nginx, the HTTP/2 client,
#                            Samba, smbclient and wimtools (direct capture over SMB)
#
# Samba is an optional runtime dependency of the server (direct capture on Linux); the
# plain install leaves it to the administrator (README, "Capture on Linux").
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl
  libboost-dev
  libnghttp2-dev
  nlohmann-json3-dev
  libfmt-dev
  libzip-dev
  zlib1g-dev
  prometheus-cpp-dev
)

test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev curl
  chromium
  nghttp2-client
  nginx-light
  python3
  python3-hpack
  samba smbclient wimtools
  python3-prometheus-client
)

packages=("${build_packages[@]}")
if [ "${1:-}" = "--test" ]; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The browser tests run on Debian's own Node.js and npm; a machine that already has a
# node and an npm of its own (of version 18 or later) keeps them.
if [ "${1:-}" = "--test" ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# nginx is only a benchmark's reference server, and smbd only runs in the capture tests,
# each time with a configuration of the test's own: keep the packages' services from
# starting (on ports 80 and 445) as they install.
policy=""
if [[ " ${missing[*]} " == *" nginx-light "* || " ${missing[*]} " == *" samba "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [ -n "$policy" ] && command -v systemctl >/dev/null; then
  for unit in nginx.service smbd.service nmbd.service samba-ad-dc.service; do
    $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true
  done
fi
