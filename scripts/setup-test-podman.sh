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
for tool in podman runc newuidmap slirp4netns debootstrap curl flock; do
  command -v "$tool" >/dev/null 2>&1 || { echo "setup-test-podman: $tool is not installed" >&2; exit 1; }
done

mkdir -p "$CACHE"
# One set-up at a time per machine: two test commands must not build the cache at once.
exec 8>"$CACHE/setup.lock"
flock 8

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

# Whatever is mounted at or below a folder (debootstrap mounts /proc, /sys and
# /dev/pts inside the root it builds, and something may keep one busy when it
# ends), deepest first; a busy one is detached.
unmount_below() {
  local root target
  root=$(realpath -m "$1")
  awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r target; do umount "$target" 2>/dev/null || umount -l "$target"; done
}
# Removes a half-built root, never reaching into a file system mounted inside it.
remove_root() {
  unmount_below "$1"
  rm -rf --one-file-system "$1"
}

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
  remove_root "$rootfs"
  debootstrap --variant=minbase bookworm "$rootfs" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    { echo "setup-test-podman: debootstrap failed, see $CACHE/debootstrap.log" >&2; exit 1; }
  unmount_below "$rootfs"
  rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
  # The root's own file system only: a mount left inside is not part of the image.
  tar -C "$rootfs" --one-file-system --numeric-owner -cf "$CACHE/debian-bookworm-slim.tar.tmp" .
  mv "$CACHE/debian-bookworm-slim.tar.tmp" "$CACHE/debian-bookworm-slim.tar"
  remove_root "$rootfs"
fi

# The web helper image: this machine's curl with the libraries it loads.
if [ ! -s "$CACHE/curl.tar" ]; then
  rootfs="$CACHE/rootfs-curl.tmp"
  remove_root "$rootfs"
  mkdir -p "$rootfs/usr/bin" "$rootfs/tmp"
  cp "$(command -v curl)" "$rootfs/usr/bin/curl"
  for lib in $(ldd "$(command -v curl)" | grep -o '/[^ ]*'); do
    mkdir -p "$rootfs$(dirname "$lib")"
    cp -L "$lib" "$rootfs$lib"
  done
  tar -C "$rootfs" --one-file-system --numeric-owner -cf "$CACHE/curl.tar.tmp" .
  mv "$CACHE/curl.tar.tmp" "$CACHE/curl.tar"
  remove_root "$rootfs"
fi
chmod 0644 "$CACHE"/*.tar

# Without a session bus address Podman starts a bus daemon that outlives it.
# (Nothing it starts holds the set-up's lock: Podman's keeper would keep it.)
as_user() {
  (cd / && runuser -u "$TEST_USER" -- env HOME="$home_dir" XDG_RUNTIME_DIR="$runtime_dir" \
    CONTAINERS_CONF="$CACHE/containers.conf" CONTAINERS_STORAGE_CONF="$CACHE/storage.conf" DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent" "$@" 8>&-)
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
