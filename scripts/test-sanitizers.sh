#!/usr/bin/env bash
# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# JOBS limits build and test parallelism on a shared machine (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_WERROR=ON -DVT_SANITIZE=ON
cmake --build build-asan -j"$jobs"
# Left out: the descriptor-exhaustion test, as the sanitizer's vtable check needs a free descriptor to read memory.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" \
  -E '^(ui_unit|ui_e2e|window_xvfb|ServerTest\.AcceptBacksOffWhenDescriptorsRunOut)$'
