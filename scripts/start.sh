#!/usr/bin/env bash
# Installs what is needed, builds, and starts VaxoTrel (a window when a display
# is available, otherwise headless mode on 127.0.0.1 with the address printed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF -DVT_SANITIZE=OFF
cmake --build build -j"$(nproc)" --target vaxo-trel
exec ./build/vaxo-trel "$@"
