#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every test
# through ctest: the C++ tests, the front end's unit tests, the end-to-end tests
# in headless Chromium and the window test under Xvfb. (The sanitizer run of
# the C++ tests is scripts/test-sanitizers.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Rootless Podman and locally built images for the container runtime's
# real-engine tests (a test user, its configuration, /dev/net/tun opened to
# it); only the test command prepares this machine so, never the start command.
# Where it cannot be done those tests skip.
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup-test-podman.sh || echo "test: rootless Podman for the tests is not available; its tests will skip"
fi
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON
cmake --build build -j"$jobs"

ctest --test-dir build --output-on-failure -j"$jobs"
bash scripts/fuzz.sh --short --jobs "$jobs"
