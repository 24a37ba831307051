#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds olmix, its link library, simulated controller, command and tests with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and runs every
# test there; then builds the concurrency tests with ThreadSanitizer
# (build-tsan) and runs them. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${OLMIX_JOBS:-$(nproc 2>/dev/null || echo 2)}

echo "-- address and undefined behaviour: build-asan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLMIX_SANITIZE=address -DOLMIX_WARNINGS_AS_ERRORS=ON \
  -DOLMIX_TEST_BROKER_FAILOVER=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 300

echo "-- threads: build-tsan"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLMIX_SANITIZE=thread -DOLMIX_WARNINGS_AS_ERRORS=ON
cmake --build build-tsan -j"$jobs" --target olmix_concurrency_test olmix_session_threads_test olmix_e2e_tests olmix-sim
# Also the link library's threads sharing links, in process and over TCP,
# and olmix-sim's threads under the clients that try to bring it down or
# find no room.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure --timeout 300 -R '^Concurrency\.|SharedLink\.|^Reconnect\.|^SimServer\.|SimServerNoRoom\.'
# A filter that matched nothing would pass silently.
ctest --test-dir build-tsan -N -R '^Concurrency\.' | grep -q 'Total Tests: [1-9]'
ctest --test-dir build-tsan -N -R 'SharedLink\.' | grep -q 'Total Tests: [1-9]'
ctest --test-dir build-tsan -N -R '^SimServer\.' | grep -q 'Total Tests: [1-9]'
echo "-- sanitizer runs passed"
