#!/usr/bin/env bash
# Runs the real-engine tests of the container runtime as the unprivileged user
# that scripts/setup-test-podman.sh prepared (rootless Podman refuses root), from
# root or from an account with sudo (GTEST_FILTER picks some, and GTEST_TOTAL_SHARDS with
# GTEST_SHARD_INDEX one share of them, as for any test binary).
# Fails with the reason when this machine has no such engine (scripts/test.sh
# prepares one with scripts/setup-test-podman.sh).
set -uo pipefail
binary="$1"
CACHE="${VT_PODMAN_CACHE:-/var/cache/vaxo-trel-test}"
TEST_USER="${VT_PODMAN_USER:-vaxotrel-podman}"

# Switching to that user needs root: an account with sudo gets it through sudo,
# carrying over the settings sudo would otherwise drop.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -n env ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" GTEST_FILTER="${GTEST_FILTER:-*}" \
    GTEST_TOTAL_SHARDS="${GTEST_TOTAL_SHARDS:-1}" GTEST_SHARD_INDEX="${GTEST_SHARD_INDEX:-0}" VT_PODMAN_CACHE="$CACHE" \
    VT_PODMAN_USER="$TEST_USER" bash "$(realpath "$0")" "$(realpath "$binary")"
fi
if ! id -u "$TEST_USER" >/dev/null 2>&1 || [ ! -f "$CACHE/storage.conf" ]; then
  echo "FAILED: rootless Podman is not set up here (scripts/setup-test-podman.sh prepares it)"
  exit 1
fi
# One run at a time per machine: runs share the user's containers, and each run's
# clean-up removes every managed container and stops the user's namespace.
# (Processes it starts do not inherit the lock, so none that outlives the run holds it.)
exec 9>"$CACHE/run.lock"
flock 9
uid=$(id -u "$TEST_USER")
home_dir="$(getent passwd "$TEST_USER" | cut -d: -f6)"
# Without a session bus address Podman starts a bus daemon that outlives it.
as_user() {
  runuser -u "$TEST_USER" -- env -i PATH="/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" HOME="$home_dir" \
    XDG_RUNTIME_DIR="/run/user/$uid" CONTAINERS_CONF="$CACHE/containers.conf" \
    CONTAINERS_STORAGE_CONF="$CACHE/storage.conf" DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent" "$@" 9>&-
}
work=$(mktemp -d)
chown "$TEST_USER:" "$work"
trap 'rm -rf "$work"' EXIT
# A copy the user can run wherever the build tree lies (its folders may be closed to others).
cp "$binary" "$work/tests"
chown "$TEST_USER:" "$work/tests"
(cd "$work" && as_user TMPDIR="$work" ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" GTEST_FILTER="${GTEST_FILTER:-*}" \
  GTEST_TOTAL_SHARDS="${GTEST_TOTAL_SHARDS:-1}" GTEST_SHARD_INDEX="${GTEST_SHARD_INDEX:-0}" "$work/tests") 2>&1 | tee "$work/output"
status=${PIPESTATUS[0]}
# Nothing the tests started outlives them.
as_user podman rm -f --filter label=vaxo-trel.helper=true >/dev/null 2>&1
as_user podman rm -f --filter label=vaxo-trel.managed=true >/dev/null 2>&1
pause="/run/user/$uid/libpod/tmp/pause.pid"
if [ -f "$pause" ]; then kill "$(cat "$pause")" 2>/dev/null; fi
exit $status
