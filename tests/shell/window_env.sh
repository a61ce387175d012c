# Sourced by the window scripts: a fresh home and configuration folders, removed
# on exit, and a software-rendered X11 window (never Wayland) for Xvfb.
work=$(mktemp -d)
# What the app left running under this home ends with the script: for an account other than root,
# the container engine its start-up clean-up runs keeps a pause process and a session bus of its
# own under the temporary folder, detached from the app.
end_leftovers() {
  local pid
  for pid in $(grep -lzx "HOME=$work/home" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
    [ "$pid" = $$ ] || kill "$pid" 2>/dev/null || true
  done
}
trap 'end_leftovers; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TMPDIR"
# The scripts written into $work import the bridge client from beside them.
cp "$(dirname "${BASH_SOURCE[0]}")/window_bridge.mjs" "$work/"
export SPDLOG_LEVEL=debug WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY
# Under the test command the app is a sanitizer build: a fault it reported in
# its log fails the window test, even when the window itself did its part.
# (Leak checking needs no switch here: the app leaves with _Exit or is ended by
# a signal, so LeakSanitizer never runs in it; the toolkit's own processes are
# not instrumented.)
# The sanitizers write each report whole into a file of the run's own ("<prefix>.<pid>"),
# read once the app has ended: a log read while the app is ending may stop inside a report.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$work/sanitizer"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$work/sanitizer"
sanitizer_clean() {
  local report
  for report in "$1" "$work"/sanitizer.*; do
    [ -e "$report" ] || continue
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$report"; then
      echo "the app's sanitizer reported a fault:"; cat "$report"; exit 1
    fi
  done
}
