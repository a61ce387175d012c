#!/usr/bin/env bash
# Installs every Debian package and npm package the build and the tests need.
# Idempotent: safe to run again on a machine that already has everything.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev
  libsqlite3-dev libspdlog-dev libfmt-dev libre2-dev libicu-dev libarchive-dev
  libssl-dev libsodium-dev libsecret-1-dev libtomlplusplus-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libgtest-dev libgmock-dev
  nodejs npm chromium xvfb xauth dbus-x11 gnome-keyring
  python3 python3-venv python3-pip imagemagick x11-apps podman runc uidmap slirp4netns fuse-overlayfs debootstrap curl
  ripgrep fd-find
  clang libclang-rt-14-dev llvm clang-tidy-19 clang-tools-19 clang-format
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from elsewhere than Debian (e.g. a preinstalled Node 20); keep it.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Native npm modules (better-sqlite3 for the front end's tests) are compiled by
# node-gyp against the headers of the Node that runs them, which the Node
# package installs under its prefix; without this node-gyp downloads them.
node_prefix=$(node -p "require('path').resolve(process.execPath, '..', '..')")
if [ -z "${npm_config_nodedir:-}" ] && [ -f "$node_prefix/include/node/node.h" ]; then
  export npm_config_nodedir="$node_prefix"
fi

if [ -f ui/package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi

# Reference MCP servers for the MCP client's tests (never fetched at test time).
if [ -f tests/mcp_servers/package-lock.json ]; then
  (cd tests/mcp_servers && npm ci --no-audit --no-fund)
fi
