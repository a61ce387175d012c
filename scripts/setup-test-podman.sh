#!/usr/bin/env bash
# Prepares rootless Podman for the container runtime's real-engine tests: an
# unprivileged user, a containers.conf for it, and the two images the runtime
# uses, built on this machine and imported under their public names, so no test
# ever pulls from a registry. Built images are cached outside the build tree.
# Idempotent; needs root. Exits non-zero with the reason when something fails.
set -euo pipefail

CACHE="${VT_PODMAN_CACHE:-/var/cache/vaxo-trel-test}"
TEST_USER="${VT_PODMAN_USER:-vaxotrel-podman}"
MIRROR="${VT_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-test-podman: needs root" >&2
  exit 1
fi
for tool in podman runc newuidmap slirp4netns debootstrap curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "setup-test-podman: $tool is not installed" >&2; exit 1; }
done

if ! id -u "$TEST_USER" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh "$TEST_USER"
fi
uid=$(id -u "$TEST_USER")
# Subordinate ids for the user's namespace (useradd adds them where login.defs says so).
for file in /etc/subuid /etc/subgid; do
  grep -q "^$TEST_USER:" "$file" 2>/dev/null || echo "$TEST_USER:300000:65536" >> "$file"
done
# slirp4netns opens the tun device as the user; Debian's usual mode is 0666.
if [ -c /dev/net/tun ]; then chmod 0666 /dev/net/tun; fi

mkdir -p "$CACHE"
# crun fails on these machines: runc, cgroupfs (no systemd session for the
# user) and limits low enough for the user's own ceilings.
cat > "$CACHE/containers.conf" <<'EOF'
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
runtime_dir="/run/user/$uid"
home_dir="$(getent passwd "$TEST_USER" | cut -d: -f6)"
# Fixed storage paths: the tests give the user a temporary HOME.
cat > "$CACHE/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$home_dir/.local/share/containers/storage"
rootless_storage_path = "$home_dir/.local/share/containers/storage"
runroot = "$runtime_dir/containers"
EOF
chmod 0644 "$CACHE/containers.conf" "$CACHE/storage.conf"
mkdir -p "$runtime_dir"
chown "$TEST_USER:" "$runtime_dir"
chmod 0700 "$runtime_dir"

# The bot image: a minimal Debian root file system.
if [ ! -s "$CACHE/debian-bookworm-slim.tar" ]; then
  rootfs="$CACHE/rootfs-debian.tmp"
  rm -rf "$rootfs"
  debootstrap --variant=minbase bookworm "$rootfs" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    { echo "setup-test-podman: debootstrap failed, see $CACHE/debootstrap.log" >&2; exit 1; }
  rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
  tar -C "$rootfs" --numeric-owner -cf "$CACHE/debian-bookworm-slim.tar.tmp" .
  mv "$CACHE/debian-bookworm-slim.tar.tmp" "$CACHE/debian-bookworm-slim.tar"
  rm -rf "$rootfs"
fi

# The web helper image: this machine's curl with the libraries it loads.
if [ ! -s "$CACHE/curl.tar" ]; then
  rootfs="$CACHE/rootfs-curl.tmp"
  rm -rf "$rootfs"
  mkdir -p "$rootfs/usr/bin" "$rootfs/tmp"
  cp "$(command -v curl)" "$rootfs/usr/bin/curl"
  for lib in $(ldd "$(command -v curl)" | grep -o '/[^ ]*'); do
    mkdir -p "$rootfs$(dirname "$lib")"
    cp -L "$lib" "$rootfs$lib"
  done
  tar -C "$rootfs" --numeric-owner -cf "$CACHE/curl.tar.tmp" .
  mv "$CACHE/curl.tar.tmp" "$CACHE/curl.tar"
  rm -rf "$rootfs"
fi
chmod 0644 "$CACHE"/*.tar

# Without a session bus address Podman starts a bus daemon that outlives it.
as_user() {
  (cd / && runuser -u "$TEST_USER" -- env HOME="$home_dir" XDG_RUNTIME_DIR="$runtime_dir" \
    CONTAINERS_CONF="$CACHE/containers.conf" CONTAINERS_STORAGE_CONF="$CACHE/storage.conf" DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent" "$@")
}
import_image() {  # tar, full name, extra import options...
  local tar="$1" name="$2"
  shift 2
  as_user podman image exists "$name" && return 0
  as_user podman import --quiet "$@" - "$name" <"$tar" >/dev/null
}
import_image "$CACHE/debian-bookworm-slim.tar" docker.io/library/debian:bookworm-slim
import_image "$CACHE/curl.tar" docker.io/curlimages/curl:8.12.1 --change 'ENTRYPOINT ["/usr/bin/curl"]'
as_user podman info >/dev/null
# Podman's rootless keeper process is not needed between runs.
pause="$runtime_dir/libpod/tmp/pause.pid"
if [ -f "$pause" ]; then kill "$(cat "$pause")" 2>/dev/null || true; fi
echo "setup-test-podman: rootless Podman ready for $TEST_USER"
