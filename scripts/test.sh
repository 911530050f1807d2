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
echo "test.sh: all tests passed"
