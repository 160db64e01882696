#!/usr/bin/env bash
# Cross-builds the Windows program and its unit tests into build-windows/ with Debian's
# MinGW-w64: installs the packages it needs, builds OpenSSL 3, nghttp2 and libzip (and
# libcurl for the tests) as static MinGW libraries from Debian's source packages into
# build-windows/deps/ (reused while versions and build settings stay the same), then builds
# build-windows/ostrevaine-server.exe and build-windows/*_test.exe, every target it can
# (ninja -k 0), and lists each target that did not build with the files that failed;
# the program must import nothing but Windows' own DLLs (objdump).
#
#   scripts/build-windows.sh [--no-tests] [ninja arguments...]
#   scripts/build-windows.sh --ported     the test programs of the modules ported so far
#                                         (target windows_required), without libcurl,
#                                         which none of them needs yet
#
# Exit status 0 only when every target built; with targets named, when those did (the
# list of every target is printed all the same).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/phases.sh
source scripts/lib/windows-deps.sh

tests=ON
curl=ON
case "${1:-}" in
  --no-tests) tests=OFF curl=OFF; shift ;;
  --ported) curl=OFF; shift; set -- windows_required "$@" ;;
esac

phase "Windows: packages" win_install_packages
win_libraries() {
  win_build_deps && if [ "$curl" = ON ]; then win_build_test_deps; fi
}
phase "Windows: libraries from Debian's sources" win_libraries
win_header_dir

win_configure() {
  # What CMake found in libraries that have since been rebuilt elsewhere must go.
  if [ -f "$WIN_ROOT/CMakeCache.txt" ] && ! grep -qxF "TARROW_WIN_DEPS:UNINITIALIZED=$WIN_DEPS" "$WIN_ROOT/CMakeCache.txt"; then
    rm -f "$WIN_ROOT/CMakeCache.txt"
  fi
  cmake -S . -B "$WIN_ROOT" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DTARROW_WIN_DEPS="$WIN_DEPS" -DTARROW_WIN_HEADERS="$WIN_HEADERS" \
    -DTARROW_TESTS="$tests" >"$WIN_ROOT/configure.log" 2>&1 ||
    { cat "$WIN_ROOT/configure.log" >&2; return 1; }
}
phase "Windows: configure" win_configure

# Every target the tree defines for Windows: the module libraries, the program, the
# unit test programs; printed with what became of each: built; the sources that do not
# compile and whether the link failed; or compiled but waiting for a library it needs.
win_report() {
  local log=$1 t out failed=0 files nsrc nbad
  local targets=() d
  for d in src/*/; do d=${d%/}; targets+=("tarrow_${d#src/}"); done
  targets+=(tarrow_web ostrevaine-server)
  if [ "$tests" = ON ]; then
    targets+=(test_support)
    for t in tests/*_test.cpp; do targets+=("$(basename "$t" .cpp)"); done
  fi
  local objects
  objects=$(ninja -C "$WIN_ROOT" -t targets all 2>/dev/null | sed -n 's|^\(CMakeFiles/[^ ]*\.obj\): .*|\1|p')
  echo
  echo "Windows targets:"
  for t in "${targets[@]}"; do
    case $t in
      ostrevaine-server | *_test) out=$t.exe ;;
      *) out=lib$t.a ;;
    esac
    nsrc=$(grep -c "^CMakeFiles/$t\.dir/" <<<"$objects" || true)
    files=$(sed -n "s|^FAILED: CMakeFiles/$t\.dir/\(.*\)\.obj *\$|\1|p" "$log" | sort -u)
    nbad=$(grep -c . <<<"$files" || true)
    files=$(xargs <<<"$files")
    if grep -q "^FAILED: $out *\$" "$log"; then files+=" (link)"; nbad=$((nbad + 1)); fi
    if [ "$nbad" -gt 0 ]; then
      printf '  %-22s FAILED: %d of %d sources: %s\n' "$t" "$nbad" "$nsrc" "$files"
      failed=$((failed + 1))
    elif [ -f "$WIN_ROOT/$out" ]; then
      printf '  %-22s built\n' "$t"
    else
      printf '  %-22s not built (not asked for, or a library it needs did not build)\n' "$t"
      failed=$((failed + 1))
    fi
  done
  echo "  $failed of ${#targets[@]} targets did not build (log: $log)"
  [ "$failed" -eq 0 ]
}

win_build() {
  local log=$WIN_ROOT/build.log rc=0
  # Everything that can be built is built, so that one run shows every failure.
  ninja -C "$WIN_ROOT" -k 0 -j "$WIN_JOBS" "$@" >"$log" 2>&1 || rc=$?
  grep -E "^(FAILED|[^ ]+:[0-9]+:[0-9]+: error)" "$log" | head -n 60 || true
  local ok=0 all=0
  win_report "$log" || all=1
  if [ $# -gt 0 ]; then ok=$((rc != 0)); else ok=$((all || rc != 0)); fi
  # The program must run on a bare Windows: no DLL of its own beside it.
  if [ -f "$WIN_ROOT/ostrevaine-server.exe" ]; then win_check_imports "$WIN_ROOT/ostrevaine-server.exe" || ok=1; fi
  return "$ok"
}
phase "Windows: build" win_build "$@"
