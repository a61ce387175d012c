#!/usr/bin/env bash
# Window mode under Xvfb with dark mode stored: from the start until the page shows its first step,
# every frame sampled is dark (the window's own colour, the start-up screen, the page), never the
# light start-up colours. A screenshot of the end is saved in the build folder.
set -euo pipefail
bin="$1"; out="$2"
source "$(dirname "$0")/window_env.sh"
db="$XDG_CONFIG_HOME/VaxoTrel/vaxo-trel.db"
# The database as the app makes it: started once headless, it brings the schema to the newest
# version of the schema file; then the page's stored dark mode goes into its settings.
newest=$(sed -n 's/^-- @version \([0-9]*\)$/\1/p' "$(dirname "$0")/../../src/core/schema/versions.sql" | tail -n 1)
VT_MCP_SERVER_PORT=0 "$bin" --headless --port 0 >"$work/first-start.log" 2>&1 &
first=$!
schema_made() { [ "$(sqlite3 "$db" "SELECT MAX(version) FROM _migrations" 2>/dev/null)" = "$newest" ]; }
for _ in $(seq 1200); do
  schema_made || ! kill -0 $first 2>/dev/null && break
  sleep 0.05
done
kill $first 2>/dev/null || true; wait $first 2>/dev/null || true
schema_made || { echo "the app did not make its database (version $newest)"; cat "$work/first-start.log"; exit 1; }
sqlite3 "$db" "INSERT INTO settings (key, value) VALUES ('theme', '\"dark\"')"
# A data folder an earlier version left open to others, its web view storage too: narrowed at start.
mkdir -p -m 755 "$XDG_DATA_HOME/VaxoTrel/webview"
chmod 755 "$XDG_DATA_HOME/VaxoTrel"
cat >"$work/shown.mjs" <<'JS'
import { connect, until } from "./window_bridge.mjs";
const js = await connect();
await until("the welcome step, its animations ended", () => js(`
  !!document.body && document.body.innerText.includes("Get Started") &&
  document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity)`), 30);
process.exit(0);
JS
log="$work/app.log"
frames="$work/frames"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$0" >"$1" 2>&1 &
  pid=$!
  node --no-warnings --experimental-websocket "$2/shown.mjs" "$XDG_CONFIG_HOME/VaxoTrel/dev-bridge.json" &
  shown=$!
  # One pixel inside the window, sampled as often as the screen can be read until the page shows.
  while kill -0 $shown 2>/dev/null; do
    xwd -root -silent | /usr/bin/convert xwd:- -crop 1x1+400+500 -format "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]\n" info: >>"$3" || true
  done
  wait $shown || { kill $pid 2>/dev/null; exit 1; }
  xwd -root -silent | /usr/bin/convert xwd:- -crop 1x1+400+500 -format "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]\n" info: >>"$3"
  xwd -root -silent | /usr/bin/convert xwd:- png:"$4/window-dark-screenshot.png"
  kill $pid; wait $pid 2>/dev/null; exit 0
' "$bin" "$log" "$work" "$frames" "$out" && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  echo "the window did not show the page"; cat "$log"; exit 1
fi
sanitizer_clean "$log"
grep -q "page loaded: vaxotrel://app/index.html" "$log" || { echo "page load not seen"; cat "$log"; exit 1; }
count=$(wc -l <"$frames")
light=$(awk '$1 + $2 + $3 > 384' "$frames" | sort | uniq -c)
if [ -n "$light" ]; then
  echo "light frames in dark mode (count, pixel), of $count sampled:"; echo "$light"; exit 1
fi
read -r r g b < <(tail -n 1 "$frames")
# The page ends on the default theme's dark background, oklch(0.18 0.03 25), about 29,12,11.
if ! (( r >= 20 && r <= 40 && g <= 20 && b <= 20 )); then
  echo "the page is not drawn dark: pixel at 400,500 is $r $g $b"; exit 1
fi
modes=$(stat -c %a "$XDG_DATA_HOME/VaxoTrel" "$XDG_DATA_HOME/VaxoTrel/webview" | tr '\n' ' ')
[ "$modes" = "700 700 " ] || { echo "the data folder and its web view storage are $modes, not owner-only"; exit 1; }
echo "dark from the first of $count frames; screenshot: $out/window-dark-screenshot.png"
