#!/usr/bin/env bash
# Runs the benchmarks against build/ and prints the figures for RESULTS.md.
#   bash bench/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target benchmarks >/dev/null
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TMPDIR"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Headless mode must map none of the toolkit: the executable's own libraries.
echo "libraries the executable links: $(ldd "$build/vaxo-trel" | wc -l)" \
  "(toolkit among them: $(ldd "$build/vaxo-trel" | grep -cE 'gtk|webkit|gst|secret' || true))"
# Benchmark runs never take the bot tool server's real port.
export VT_MCP_SERVER_PORT=0
"$build/bench/bench_headless_start" "$build/vaxo-trel" 20

# Window mode under Xvfb: start to the page's load-finished, next to a bare WebKitGTK window.
cat > "$work/window.sh" <<'INNER'
set -e
app="$1"; bare="$2"; runs=10
export SPDLOG_LEVEL=debug WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
now() { date +%s%N; }
# Seconds since midnight (UTC) of a log line's time stamp, or of now.
stamp() { awk '{ split(substr($1, 12, 15), t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3] }'; }
app_total=0; bare_total=0; trace=""
for i in $(seq 1 $runs); do
  log=$(mktemp)
  start_clock=$(date -u +%Y-%m-%dT%H:%M:%S.%N | stamp)
  s=$(now); "$app" >"$log" 2>&1 & pid=$!
  until grep -q "page loaded" "$log"; do sleep 0.005; done
  e=$(now); kill $pid; wait $pid 2>/dev/null || true
  app_total=$((app_total + (e - s) / 1000000))
  # Where the time went in this run: each milestone's offset from the launch.
  trace=$(grep -E "\[shell\] (window module loaded|toolkit ready|window shown|setup step done|page committed|page loaded)" "$log" |
    while read -r line; do
      t=$(echo "$line" | stamp); what=${line#*\[shell\] }
      awk -v t="$t" -v s="$start_clock" -v w="${what%%:*}" 'BEGIN { printf "  %6.0f ms  %s\n", (t - s) * 1000, w }'
    done)
  start_clock=$(date -u +%Y-%m-%dT%H:%M:%S.%N | stamp)
  s=$(now); "$bare" 2>"$log"; e=$(now)
  bare_total=$((bare_total + (e - s) / 1000000))
  bare_trace=$(grep -F "[bare]" "$log" |
    while read -r line; do
      t=$(echo "$line" | stamp); what=${line#*\[bare\] }
      awk -v t="$t" -v s="$start_clock" -v w="$what" 'BEGIN { printf "  %6.0f ms  %s\n", (t - s) * 1000, w }'
    done)
  rm -f "$log"
done
app_ms=$((app_total / runs)); bare_ms=$((bare_total / runs))
echo "window start to load-finished: app ${app_ms} ms, bare WebKitGTK window ${bare_ms} ms (mean of $runs)"
awk -v a=$app_ms -v b=$bare_ms 'BEGIN { printf "ratio: %.2f\n", a / b }'
echo "milestones of the last run (from the launch), the app:"
echo "$trace"
echo "and the bare window:"
echo "$bare_trace"
INNER
xvfb-run -a -s "-screen 0 1600x1000x24" bash "$work/window.sh" "$PWD/$build/vaxo-trel" "$PWD/$build/bench/bench_bare_webkit"

# tool_grep and tool_glob on a generated tree of 50,000 files (about 525 MB), next to rg and fd with
# their default threads and with -j1, in the same rounds; the load average is printed with them.
"$build/bench/bench_search_tools" "$work/search-tree"

# Reading a bot tool server request line with 100,000 keys, next to the library's own parser.
"$build/bench/bench_json_read" 100000 5

# The web view's own processes, reported apart from the backend.

# The front end's initial script and stylesheet, gzipped.
node bench/ui_bundle.mjs ui/dist

# Streaming a long reply into the chat view in headless Chromium.
(cd ui && VT_BINARY="$PWD/../$build/vaxo-trel" node ../bench/ui_stream.mjs)
