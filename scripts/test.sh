#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every test
# through ctest: the C++ tests, the front end's unit tests, the end-to-end tests
# in headless Chromium and the window test under Xvfb; then the C++ tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON
cmake --build build -j"$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_WERROR=ON -DVT_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^(ui_unit|ui_e2e|window_xvfb)$'

# The full suite last, so its summary closes the run.
ctest --test-dir build --output-on-failure -j"$jobs"
