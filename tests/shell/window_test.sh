#!/usr/bin/env bash
# Window mode under Xvfb: the real window loads the embedded page, the page's
# first call (opening its database) is answered, its stylesheet applies, the data folder and the
# web view's storage in it are the user's alone, and a screenshot is saved in the build folder.
set -euo pipefail
bin="$1"; out="$2"
source "$(dirname "$0")/window_env.sh"
# Folders made with the usual umask are open to others unless the app makes them owner-only.
umask 022
# Through the development bridge: waits until the page shows its welcome step and its
# entrance animations have ended, so the screenshot shows the finished screen.
cat >"$work/shown.mjs" <<'JS'
import { connect, until } from "./window_bridge.mjs";
const js = await connect();
await until("the welcome step, its animations ended", () => js(`
  !!document.body && document.body.innerText.includes("Get Started") &&
  document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity)`), 30);
process.exit(0);
JS
log="$work/app.log"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$0" >"$1" 2>&1 &
  pid=$!
  node --no-warnings --experimental-websocket "$3/shown.mjs" "$XDG_CONFIG_HOME/VaxoTrel/dev-bridge.json" || { kill $pid 2>/dev/null; exit 1; }
  xwd -root -silent | /usr/bin/convert xwd:- png:"$2/window-screenshot.png"
  kill $pid; wait $pid 2>/dev/null; exit 0
' "$bin" "$log" "$out" "$work" && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  echo "the window did not show the page"; cat "$log"; exit 1
fi
sanitizer_clean "$log"
grep -q "page loaded: vaxotrel://app/index.html" "$log" || { echo "page load not seen"; cat "$log"; exit 1; }
grep -q "command plugin:sql|load called" "$log" || { echo "window did not answer the page's first call"; cat "$log"; exit 1; }
# The stylesheet is a separate file; when the window applies it, the page shows the default
# theme's tinted background (oklch(0.98 0.012 25), about 255,246,244 on screen) instead of the
# plain white of an unstyled page.
pixel=$(/usr/bin/convert "$out/window-screenshot.png" -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' -crop 1x1+400+500 info:)
read -r r g b <<<"$pixel"
if ! (( r >= 253 && g >= 244 && g <= 248 && b >= 242 && b <= 246 )); then
  echo "the page is not styled: pixel at 400,500 is $pixel"; exit 1
fi
modes=$(stat -c %a "$XDG_DATA_HOME/VaxoTrel" "$XDG_DATA_HOME/VaxoTrel/webview" | tr '\n' ' ')
[ "$modes" = "700 700 " ] || { echo "the data folder and its web view storage are $modes, not owner-only"; exit 1; }
echo "window round-trip ok, styles applied; screenshot: $out/window-screenshot.png"
