#!/usr/bin/env bash
# Installs dependencies, builds everything and runs every test; then runs the unit tests of
# the non-JUCE libraries again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
jobs="$(nproc)"

# Explicit, because the cache keeps what scripts/run.sh configured in the same folder (no
# tests): ctest would otherwise run stale test programs.
scripts/build.sh build -DTAVLIN_WERROR=ON -DTAVLIN_BUILD_TESTS=ON -DTAVLIN_BUILD_BENCH=ON -DTAVLIN_BUILD_PLUGIN=ON
ctest --test-dir build --output-on-failure --parallel "$jobs" --timeout 300

scripts/build.sh build-asan -DTAVLIN_WERROR=ON -DTAVLIN_SANITIZE=ON -DTAVLIN_BUILD_PLUGIN=OFF -DTAVLIN_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 600 --label-exclude integration

# The engine's unit tests and its simulated desktop day once more under ThreadSanitizer: the
# engine's threads (main, device IO, notifications, the link, its timer) must not race.
scripts/build.sh build-tsan -DTAVLIN_WERROR=ON -DTAVLIN_TSAN=ON -DTAVLIN_BUILD_PLUGIN=OFF -DTAVLIN_BUILD_BENCH=OFF \
  -DTAVLIN_BUILD_TESTS=ON --target standalone_tests standalone_soak_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/standalone/standalone_soak_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/standalone/standalone_tests
echo "test.sh: all tests passed"
