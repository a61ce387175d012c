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

"$build/bench/bench_headless_start" "$build/vaxo-trel" 20

# Window mode under Xvfb: start to the page's load-finished, next to a bare WebKitGTK window.
cat > "$work/window.sh" <<'INNER'
set -e
app="$1"; bare="$2"; runs=10
export SPDLOG_LEVEL=debug WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
now() { date +%s%N; }
app_total=0; bare_total=0
for i in $(seq 1 $runs); do
  log=$(mktemp)
  s=$(now); "$app" >"$log" 2>&1 & pid=$!
  until grep -q "page loaded" "$log"; do sleep 0.005; done
  e=$(now); kill $pid; wait $pid 2>/dev/null || true
  app_total=$((app_total + (e - s) / 1000000))
  s=$(now); "$bare"; e=$(now)
  bare_total=$((bare_total + (e - s) / 1000000))
  rm -f "$log"
done
app_ms=$((app_total / runs)); bare_ms=$((bare_total / runs))
echo "window start to load-finished: app ${app_ms} ms, bare WebKitGTK window ${bare_ms} ms (mean of $runs)"
awk -v a=$app_ms -v b=$bare_ms 'BEGIN { printf "ratio: %.2f\n", a / b }'
INNER
xvfb-run -a -s "-screen 0 1600x1000x24" bash "$work/window.sh" "$PWD/$build/vaxo-trel" "$PWD/$build/bench/bench_bare_webkit"

# tool_grep and tool_glob on a generated tree of 50,000 files (about 525 MB), next to rg and fd with
# their default threads and with -j1, in the same rounds; the load average is printed with them.
"$build/bench/bench_search_tools" "$work/search-tree"

# The web view's own processes, reported apart from the backend.

# The front end's initial script and stylesheet, gzipped.
node bench/ui_bundle.mjs ui/dist

# Streaming a long reply into the chat view in headless Chromium.
(cd ui && VT_BINARY="$PWD/../$build/vaxo-trel" node ../bench/ui_stream.mjs)
