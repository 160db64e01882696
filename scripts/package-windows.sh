#!/usr/bin/env bash
# Makes the Windows package build-windows/ostrevaine-server-<version>-win64.zip from the
# cross-build (scripts/build-windows.sh first): the program (stripped), README.md, and
# in licences/ the copyright file of each library compiled into the program, taken from
# Debian's package of that library. Fails when the program imports any DLL that is not
# part of Windows itself (it must run on a bare Windows, with nothing installed beside).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/windows-deps.sh

die() { echo "package-windows: $*" >&2; exit 1; }

version=$(sed -n 's/^set(TARROW_VERSION "\(.*\)")$/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no TARROW_VERSION in CMakeLists.txt"
exe=$WIN_ROOT/ostrevaine-server.exe
[ -f "$WIN_ROOT/build.ninja" ] || die "no Windows build in $WIN_ROOT: run scripts/build-windows.sh first"
ninja -C "$WIN_ROOT" ostrevaine-server >"$WIN_ROOT/package.log" 2>&1 ||
  die "ostrevaine-server.exe does not build yet (scripts/build-windows.sh lists why; log: $WIN_ROOT/package.log)"

win_check_imports "$exe" || exit 1

name=ostrevaine-server-$version-win64
stage=$WIN_ROOT/package/$name
rm -rf "$WIN_ROOT/package" && mkdir -p "$stage/licences"
${WIN_TRIPLE}-strip -o "$stage/ostrevaine-server.exe" "$exe"
cp README.md "$stage/README.md"

# The libraries inside the program: the three built from Debian's sources (their
# copyright files were kept with each build), and those of Debian's packages linked
# or compiled in: zlib, the MinGW-w64 runtime (winpthreads), GCC's runtime (libstdc++,
# libgcc), and the header-only Boost, nlohmann-json and {fmt}. The three are taken
# from the builds the program was linked with, as the configure step recorded them.
deps=$(sed -n 's/^TARROW_WIN_DEPS:[A-Z]*=//p' "$WIN_ROOT/CMakeCache.txt" | tr ';' ' ')
for lib in openssl nghttp2 libzip; do
  file=""
  for d in $deps; do
    if [ -f "$d/share/licence/$lib.txt" ]; then file=$d/share/licence/$lib.txt; fi
  done
  [ -n "$file" ] || die "no licence file for $lib: run scripts/build-windows.sh"
  cp "$file" "$stage/licences/$lib.txt"
done
while read -r lib pkg; do
  file=/usr/share/doc/$pkg/copyright
  [ -f "$file" ] || die "no copyright file of $pkg for $lib"
  cp "$file" "$stage/licences/$lib.txt"
done <<EOF
zlib libz-mingw-w64-dev
mingw-w64-runtime mingw-w64-x86-64-dev
gcc-runtime gcc-mingw-w64-base
boost libboost1.74-dev
nlohmann-json nlohmann-json3-dev
fmt libfmt-dev
EOF

zip=$WIN_ROOT/$name.zip
rm -f "$zip"
(cd "$WIN_ROOT/package" && cmake -E tar cf "$zip" --format=zip "$name")
echo "$zip: $(stat -c %s "$zip") bytes; program $(stat -c %s "$stage/ostrevaine-server.exe") bytes (unstripped $(stat -c %s "$exe"))"
