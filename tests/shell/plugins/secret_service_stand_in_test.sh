#!/usr/bin/env bash
# Runs a credential-store check against a stand-in Secret Service: a private
# session bus on which the stand-in (given its own arguments after the first
# two) holds the service's name, all inside a temporary home.
set -euo pipefail
check_binary="$1"
service_binary="$2"
shift 2
source "$(dirname "$0")/temp_home.sh"
exec dbus-run-session -- bash -c '
  set -e
  check="$0"
  coproc SERVICE { "$@"; }
  read -r line <&"${SERVICE[0]}"
  [ "$line" = ready ] || { echo "the stand-in Secret Service did not start" >&2; exit 1; }
  status=0
  "$check" || status=$?
  kill "$SERVICE_PID"
  exit $status
' "$check_binary" "$service_binary" "$@"
