#!/usr/bin/env bash
# The whole test suite: set-up when something is missing, the release build
# with every label (unit, integration, e2e), then the unit tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# A Beast translation unit needs about 1 GB to compile: keep jobs within memory.
mem_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(nproc)
if [ "$mem_gb" -gt 0 ] && [ "$jobs" -gt "$mem_gb" ]; then jobs=$mem_gb; fi
[ "$jobs" -ge 1 ] || jobs=1
bash scripts/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

# Unoptimised: with the sanitizers, -O2 makes the Beast and regex translation
# units take minutes each (about 4x the whole build's CPU time); the tests
# themselves run only about twice as long.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DKESTA_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 900
