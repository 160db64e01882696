#!/usr/bin/env bash
# Runs the tests again in sanitized builds: every unit and end-to-end test built with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, the server binary the
# end-to-end tests start included), then the store and transport tests built with
# ThreadSanitizer (build-tsan/). Any finding fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/phases.sh
bash scripts/install-deps.sh --test
jobs="$(nproc)"

# Tests left out of a sanitized run, as ctest -E patterns, each with the finding that
# keeps it out until it is fixed. Empty: every test runs.
asan_excluded=''
tsan_excluded=''

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1"
export TSAN_OPTIONS="second_deadlock_stack=1"

asan_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARROW_TESTS=ON \
    -DTARROW_SANITIZE=address,undefined >/dev/null
  cmake --build build-asan
}
asan_tests() {
  (cd build-asan && ctest --output-on-failure --timeout 600 -j "$jobs" ${asan_excluded:+-E "$asan_excluded"})
}
tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARROW_TESTS=ON \
    -DTARROW_SANITIZE=thread >/dev/null
  cmake --build build-tsan --target store_test drivers_test profiles_test http_transport_test quick_routes_test
}
tsan_tests() {
  (cd build-tsan && ctest --output-on-failure --timeout 600 -j "$jobs" ${tsan_excluded:+-E "$tsan_excluded"} \
    -R '^(StoreTest|SmallVolumeStoreTest|WriteStreamed|DriversTest|ProfilesTest|Protocols/TransportTest|TransportTest|Protocols/LimitsTest|Http2Multiplexing|ConnectionAdmission|SlotSharing|QuickRoutes|ReplyFraming)\.')
}

phase "ASan+UBSan build" asan_build
phase "ASan+UBSan tests" asan_tests
phase "TSan build (store, transport)" tsan_build
phase "TSan tests" tsan_tests
