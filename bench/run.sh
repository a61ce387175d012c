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
"$build/bench/bench_headless_start" "$build/vaxo-trel" 40

# Window mode under Xvfb: start to the page's load-finished, next to a bare WebKitGTK window.
bash bench/window_start.sh "$PWD/$build/vaxo-trel" "$PWD/$build/bench/bench_bare_webkit" 15

# tool_grep and tool_glob on a generated tree of 50,000 files (about 525 MB), next to rg and fd with
# their default threads and with -j1, in the same rounds; the load average is printed with them.
# Then their worst cases: a file of 40,000 imports searched for "import[^;]*;", and
# "**/" seven times over a 40-deep chain of folders.
"$build/bench/bench_search_tools" "$work/search-tree"
# tool_grep over real trees of binaries and text (/usr/lib and /usr) next to rg: time and peak
# resident memory, one call and eight at once; then one 2 GB line and a 200 MB binary.
"$build/bench/bench_search_tools" "$work/search-system" 3 --system

# Memory kept for the page's web requests given up on: cancelled, and left unread by a page that closed.
"$build/bench/bench_http_release" "$build/vaxo-trel" 50

# The page and a bot tool client coming while 80 idle connections are held to each listener
# and reopened as soon as they are closed (a page preconnecting in a loop).
"$build/bench/bench_idle_sockets" "$build/vaxo-trel" 30 80

# SELECT 1 through the SQL plugin while name lookups hang, in their share and as before.
"$build/bench/bench_stalled_lookups" 50

# Reading a bot tool server request line with 100,000 keys, next to the library's own parser.
"$build/bench/bench_json_read" 100000 5

# The web view's own processes, reported apart from the backend.

# The front end's initial script and stylesheet, gzipped.
node bench/ui_bundle.mjs ui/dist

# Streaming a long reply into the chat view in headless Chromium.
(cd ui && VT_BINARY="$PWD/../$build/vaxo-trel" node ../bench/ui_stream.mjs)

# A reply of 20,000 tokens sent as fast as the socket takes it: from Send to its last word on screen.
(cd ui && VT_BINARY="$PWD/../$build/vaxo-trel" node ../bench/ui_fast_stream.mjs 3)

# Opening a conversation of long Markdown replies.
(cd ui && VT_BINARY="$PWD/../$build/vaxo-trel" node ../bench/ui_open_long_replies.mjs)

# Thousands of conversations and a 100 KB tool output, beside a small database: the sidebar's first
# row, a search key, the output card's opening and the page's memory.
(cd ui && VT_BINARY="$PWD/../$build/vaxo-trel" node ../bench/ui_long_lists.mjs 5 30,3000)

# Answers of 1.4 to 150 KB from the backend to the page: none may wait a fixed time.
(cd ui && VT_BINARY="$PWD/../$build/vaxo-trel" node ../bench/ipc_answer_sizes.mjs 20)

# A first run (no database yet): the page's first paint, first contentful paint and the
# first-run wizard, in headless Chromium and in the real window under Xvfb.
(cd ui && VT_BINARY="$PWD/../$build/vaxo-trel" node ../bench/ui_first_paint.mjs 15)
xvfb-run -a -s "-screen 0 1600x1000x24" node --no-warnings --experimental-websocket bench/window_first_paint.mjs "$PWD/$build/vaxo-trel" 10

# The MCP client's resident memory: the peak while hostile answers of 30 MiB in one field are
# read and cut, and after each of four connects and disconnects of a server listing 50,000 tools.
"$build/bench/bench_mcp_memory" 50000 4 30

# The backend's resident memory and CPU time around selects of 40,000 and 120,000 rows
# (17 and 51 MB of answer), three calls each: peak above idle, and what is held after.
"$build/bench/bench_sql_answer_memory" "$build/vaxo-trel" 40000 120000 --calls=3 --settle=3
