#!/usr/bin/env bash
# Runs the credential-store test against a real Secret Service: a private
# session bus with a freshly unlocked keyring, all inside a temporary home.
set -euo pipefail
test_binary="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- bash -c '
  set -e
  eval "$(printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets)"
  export VT_TEST_SECRET_SERVICE=1
  "$0" --gtest_filter="CredentialsTest.UsesSecretServiceWhenOneAnswers"
' "$test_binary"
