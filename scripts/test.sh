#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every test
# through ctest: the C++ tests, the front end's unit tests, the end-to-end tests
# in headless Chromium and the window test under Xvfb.
#
# The test build is an AddressSanitizer + UndefinedBehaviorSanitizer build
# (optimised lightly, -O1, with line tables only, which keeps both the build
# and the tests quick), so every test above runs against the sanitized code and
# the sanitized `vaxo-trel`. It lives in its own folder, build-test/, apart from
# the start command's optimised build/, so the two never mix.
#
# ccache is used when it is installed and its cache folder is writable (set
# VT_CCACHE=0 to build without it). JOBS limits build and test parallelism
# (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
# Rootless Podman and locally built images for the container runtime's
# real-engine tests (a test user, its configuration, /dev/net/tun opened to
# it); only the test command prepares this machine so, never the start command.
# Where it cannot be done those tests fail, saying why. It needs root: an
# account with sudo does it through sudo, as the package installation does.
podman_setup=(bash scripts/setup-test-podman.sh)
if [ "$(id -u)" -ne 0 ]; then
  podman_env=()
  for name in VT_PODMAN_CACHE VT_PODMAN_USER VT_DEBIAN_MIRROR; do
    if [ -n "${!name:-}" ]; then podman_env+=("$name=${!name}"); fi
  done
  podman_setup=(sudo env "${podman_env[@]}" "${podman_setup[@]}")
fi
"${podman_setup[@]}" || echo "test: rootless Podman for the tests is not available; its tests will fail"
jobs=${JOBS:-$(nproc)}
build=build-test

launcher=()
if [ "${VT_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  ccache_dir=$(ccache -k cache_dir 2>/dev/null || true)
  if [ -n "$ccache_dir" ] && mkdir -p "$ccache_dir" 2>/dev/null && [ -w "$ccache_dir" ]; then
    # Objects are shared between checkouts of the tree in different folders.
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
fi
# An empty launcher clears one kept from an earlier configure or given through the environment.
[ ${#launcher[@]} -gt 0 ] || launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=)

section() { echo "== test: $1 ($(date -u +%T))"; }
section "configure"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DVT_WERROR=ON -DVT_SANITIZE=ON "${launcher[@]}"
section "build"
cmake --build "$build" -j"$jobs"

# Sanitizer settings for every test process and every child it starts. Leaks
# fail a test (LeakSanitizer runs when a test binary exits). The app itself
# never reaches that check, as it leaves with _Exit or by a signal, so its
# runs under the end-to-end and window tests look for reports of the other
# kinds in its output (ui/e2e/harness.mjs, tests/shell/window_env.sh).
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Formatting (clang-format, Prettier), clang-tidy's checks in .clang-tidy over
# src/ (one clang-tidy per job), and ESLint's promise and hooks rules; and the
# fuzz targets' own build. Both run beside the tests at the lowest priority:
# the tests spend much of their time waiting on browsers, backends and
# containers, and these take that idle time rather than time of their own.
# The lint's report follows the tests'.
section "lint and fuzz build (beside the tests), ctest"
bash scripts/fuzz.sh --configure
lint_log=$build/lint.log
fuzz_log=$build/fuzz-build.log
# Each in a process group of its own (job control), so a stopped run ends every
# job of theirs. Not in a session of its own: the kernel's autogroups would then
# share the cores between the sessions evenly, whatever the priority.
set -m
nice -n 19 bash scripts/lint.sh "$build" --jobs "$jobs" --tidy </dev/null >"$lint_log" 2>&1 &
lint_pid=$!
nice -n 19 bash scripts/fuzz.sh --build-only --jobs "$jobs" </dev/null >"$fuzz_log" 2>&1 &
fuzz_pid=$!
set +m
trap 'kill -- -"$lint_pid" -"$fuzz_pid" 2>/dev/null || true' EXIT
ctest_status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" || ctest_status=$?
section "lint"
lint_status=0
wait "$lint_pid" || lint_status=$?
# A failed fuzz build shows again, with its errors, when the fuzz run builds below.
wait "$fuzz_pid" || true
trap - EXIT
# clang-tidy's count of the warnings it was told to leave out says nothing.
grep -vE '^[0-9]+ warnings? generated\.$' "$lint_log" || true
if [ "$ctest_status" -ne 0 ] || [ "$lint_status" -ne 0 ]; then
  # What failed comes last, where a log cut in the middle still shows it: the
  # failed tests' names and each failed browser walk with the start of its error.
  failed_list=$build/Testing/Temporary/LastTestsFailed.log
  # The list is ctest's own and stays from an earlier run when every test passed.
  if [ "$ctest_status" -ne 0 ] && [ -s "$failed_list" ]; then
    echo "test: failed tests:"
    sed 's/^[0-9]*:/  /' "$failed_list"
    grep -h -A8 '^FAIL ' "$build/Testing/Temporary/LastTest.log" 2>/dev/null | cut -c1-300 | head -80 || true
  fi
  echo "test: failed (ctest $ctest_status, lint $lint_status)" >&2
  exit 1
fi

# Fuzz targets (their own clang build): a short run of each.
section "fuzz"
bash scripts/fuzz.sh --short --jobs "$jobs"
section "done"
