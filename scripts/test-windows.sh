#!/usr/bin/env bash
# Runs the Windows build's unit tests under wine64 (build it first with
# scripts/build-windows.sh). Wine runs in a prefix of its own inside build-windows/,
# started once before the tests and stopped after them, also when they fail or the
# script is interrupted: a wineserver left running would hold the caller's pipes open.
# Every wine step has a time limit.
#
#   scripts/test-windows.sh [ctest arguments...]     e.g. -R '^store_test'
#
# Exit status 0 only when every test passed; a test program that did not build counts
# as a failed test (<name>_NOT_BUILT).
set -euo pipefail
cd "$(dirname "$0")/.."
own_phases=${TARROW_PHASE_LOG:+no}
source scripts/lib/phases.sh
WIN_ROOT=${WIN_ROOT:-$PWD/build-windows}

# Per test case (the case's own run under wine), per program listing its cases, for
# starting the prefix, for the whole run.
case_timeout=${WIN_TEST_TIMEOUT:-300}
boot_timeout=300
run_timeout=${WIN_RUN_TIMEOUT:-2400}

if [ ! -f "$WIN_ROOT/CTestTestfile.cmake" ]; then
  echo "no Windows build with tests in $WIN_ROOT: run scripts/build-windows.sh first" >&2
  exit 1
fi
# Debian's wine64 package puts its loader and server beside each other, off the PATH.
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=${WINESERVER:-$(dirname "$wine")/wineserver}
[ -x "$wine" ] || { echo "wine64 is missing: run scripts/build-windows.sh" >&2; exit 1; }

export WINEPREFIX=$WIN_ROOT/wine
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono, no Gecko (their installers would ask), no window.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_wine() {
  timeout 60 "$wineserver" -k 2>/dev/null || true
  timeout 30 "$wineserver" -w 2>/dev/null || true
}
# Wine stops first; then, unless a calling script keeps the phase table, it is printed.
on_exit() {
  stop_wine
  if [ "$own_phases" != no ]; then print_phases; rm -f "$TARROW_PHASE_LOG"; fi
}
trap on_exit EXIT

start_wine() {
  mkdir -p "$WINEPREFIX"
  # A persistent server for the whole run, so that each test does not start its own.
  timeout 30 "$wineserver" -p || return 1
  timeout "$boot_timeout" "$wine" wineboot -i >/dev/null 2>&1
}
phase "wine: start" start_wine

run_tests() {
  local log=$WIN_ROOT/test.log rc=0
  timeout "$run_timeout" ctest --test-dir "$WIN_ROOT" --output-on-failure \
    --timeout "$case_timeout" -j "${WIN_TEST_JOBS:-6}" "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 124 ]; then echo "the wine test run took over $run_timeout s and was stopped" >>"$log"; fi
  # The failures and the totals; the whole output is in the log.
  grep -E "^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*|Not Run)" "$log" | head -n 100 || true
  grep -E "tests passed|tests failed" "$log" || true
  echo "(log: $log)"
  return "$rc"
}
phase "wine: unit tests" run_tests "$@"
