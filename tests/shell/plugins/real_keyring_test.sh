#!/usr/bin/env bash
# Runs the credential store against a real gnome-keyring-daemon, twice in one
# temporary home: first with the login keyring unlocked (a key is stored), then
# with a new daemon that finds that keyring on disk and leaves it locked. There
# is no display, so the daemon's unlock prompt cannot be shown.
set -euo pipefail
test_binary="$1"
source "$(dirname "$0")/temp_home.sh"
dbus-run-session -- bash -c '
  set -e
  eval "$(printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets)"
  "$0" --gtest_filter="RealKeyring.AKeyStoredInTheOpenKeyringReadsBack"
' "$test_binary"
[ -f "$XDG_DATA_HOME/keyrings/login.keyring" ] || { echo "the login keyring was not written" >&2; exit 1; }
exec dbus-run-session -- bash -c '
  set -e
  eval "$(gnome-keyring-daemon --start --components=secrets)"
  "$0" --gtest_filter="RealKeyring.AKeyInTheLockedKeyringReadsAsLockedNotMissing"
' "$test_binary"
