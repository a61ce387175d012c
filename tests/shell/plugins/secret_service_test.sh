#!/usr/bin/env bash
# Runs the credential-store test against a real Secret Service: a private
# session bus with a freshly unlocked keyring, all inside a temporary home.
set -euo pipefail
test_binary="$1"
source "$(dirname "$0")/temp_home.sh"
exec dbus-run-session -- bash -c '
  set -e
  eval "$(printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets)"
  export VT_TEST_SECRET_SERVICE=1
  "$0" --gtest_filter="CredentialsTest.UsesSecretServiceWhenOneAnswers"
' "$test_binary"
