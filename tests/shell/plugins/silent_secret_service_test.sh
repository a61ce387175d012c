#!/usr/bin/env bash
# Runs the credential store's limit check against a Secret Service that never
# answers: a private session bus on which the stand-in holds the service's name.
set -euo pipefail
check_binary="$1"
service_binary="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- bash -c '
  set -e
  coproc SERVICE { "$1"; }
  read -r line <&"${SERVICE[0]}"
  [ "$line" = ready ] || { echo "the stand-in Secret Service did not start" >&2; exit 1; }
  status=0
  "$0" || status=$?
  kill "$SERVICE_PID"
  exit $status
' "$check_binary" "$service_binary"
