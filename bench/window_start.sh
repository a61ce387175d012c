#!/usr/bin/env bash
# Window start to the page's load-finished, next to a bare WebKitGTK window
# loading an empty page, run in turns under Xvfb; prints each run, the medians
# and the milestones of the last run of each.
# Both are timed alike: from the launch to the time stamp of their own
# "page loaded" line. Nothing polls while they start: the app's log is followed
# with `tail -f` (woken by the kernel when a line is written), as a loop that
# starts a `grep` every few milliseconds slowed the measured process (by half
# or more on this machine, bench/RESULTS.md) and ran for the app only. The bare
# window's exit, which comes after its load, is not counted either.
#   bash bench/window_start.sh APP BARE [RUNS]
set -euo pipefail
app="$1"; bare="$2"; runs="${3:-10}"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TMPDIR"
export VT_MCP_SERVER_PORT=0
cat > "$work/window.sh" <<'INNER'
set -e
app="$1"; bare="$2"; runs=$3
export SPDLOG_LEVEL=debug WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY
# Seconds since midnight (UTC) of a log line's time stamp, or of now.
stamp() { awk '{ split(substr($1, 12, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3] }'; }
# Each milestone's offset from the launch.
offsets() {
  while read -r line; do
    t=$(echo "$line" | stamp); what=${line#*\] }; what=${what#*\] }
    awk -v t="$t" -v s="$1" -v w="${what%%:*}" 'BEGIN { printf "  %6.0f ms  %s\n", (t - s) * 1000, w }'
  done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
: > app.times; : > bare.times
for i in $(seq 1 $runs); do
  log=$(mktemp)
  start_clock=$(date -u +%Y-%m-%dT%H:%M:%S.%N | stamp)
  "$app" >"$log" 2>&1 & pid=$!
  # Returns at the first "page loaded" line, or when the app has ended without one
  # (`tail` ends with the app, within a second).
  grep -q -m1 "page loaded" < <(tail -n +1 -f --pid=$pid "$log") || { echo "the app ended before its page loaded:"; cat "$log"; exit 1; }
  kill $pid; wait $pid 2>/dev/null || true
  loaded=$(grep -m1 "page loaded" "$log" | stamp)
  awk -v s="$start_clock" -v e="$loaded" 'BEGIN { printf "%.0f\n", (e - s) * 1000 }' >> app.times
  trace=$(grep -E "\[shell\] (process started|app ready|window module loaded|toolkit ready|window shown|setup step done|first asset requested|page committed|page loaded)" "$log" | offsets "$start_clock")
  start_clock=$(date -u +%Y-%m-%dT%H:%M:%S.%N | stamp)
  "$bare" 2>"$log"
  loaded=$(grep -F "[bare] page loaded" "$log" | stamp)
  awk -v s="$start_clock" -v e="$loaded" 'BEGIN { printf "%.0f\n", (e - s) * 1000 }' >> bare.times
  bare_trace=$(grep -F "[bare]" "$log" | offsets "$start_clock")
  rm -f "$log"
done
a=$(median < app.times); b=$(median < bare.times)
echo "app runs (ms):  $(tr '\n' ' ' < app.times)"
echo "bare runs (ms): $(tr '\n' ' ' < bare.times)"
echo "window start to load-finished: app ${a} ms, bare WebKitGTK window ${b} ms (median of $runs)"
awk -v a=$a -v b=$b 'BEGIN { printf "ratio: %.2f\n", a / b }'
echo "milestones of the last run (from the launch), the app:"
echo "$trace"
echo "and the bare window:"
echo "$bare_trace"
INNER
cd "$work"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
xvfb-run -a -s "-screen 0 1600x1000x24" bash "$work/window.sh" "$app" "$bare" "$runs"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
