#!/usr/bin/env bash
# Runs the credential-store test against a real Secret Service: a private
# session bus with a freshly unlocked keyring, all inside a temporary home.
set -euo pipefail
test_binary="$1"
source "$(dirname "$0")/temp_home.sh"
export VT_TEST_KEYRING_GONE_DIR="$home/kept"
dbus-run-session -- bash -c '
  set -e
  eval "$(printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets)"
  export VT_TEST_SECRET_SERVICE=1
  "$0" --gtest_filter="CredentialsTest.UsesSecretServiceWhenOneAnswers"
' "$test_binary"
# The next run, with that keyring and its bus gone, still knows where the key was kept.
"$test_binary" --gtest_filter="KeyringGone.*"
