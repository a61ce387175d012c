#!/usr/bin/env bash
# Window mode under Xvfb, driven the way a development tool drives it: through the
# development bridge, the first-run wizard is taken to its provider step and the page
# is polled with scripts while it probes the local model services. The app must still
# answer after the probe has finished and the page was polled on.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/window_env.sh"
cat >"$work/drive.mjs" <<'JS'
import { connect, fail, until } from "./window_bridge.mjs";
const js = await connect();
const text = () => js("document.body ? document.body.innerText : ''");
const shows = (words) => async () => ((await text()) ?? "").includes(words);
await until("the welcome step", shows("Get Started"), 30);
await js(`[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Get Started").click()`);
await until("the provider step", shows("Connect a provider"), 30);
// Nothing listens on the local services' ports here, so the probe ends with the offer to set one up.
await until("the end of the local probe", shows("Set up Local AI"), 30);
for (let i = 0; i < 100; i++) await text();
// The last answer is given by the running app after all of the above: it outlived the probe.
if (!(await shows("Set up Local AI")())) fail("the page lost the provider step");
console.log("provider step reached and probed");
process.exit(0);
JS
log="$work/app.log"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$0" >"$1" 2>&1 &
  pid=$!
  node --no-warnings --experimental-websocket "$2/drive.mjs" "$XDG_CONFIG_HOME/VaxoTrel/dev-bridge.json" || { kill $pid 2>/dev/null; exit 1; }
  kill -0 $pid 2>/dev/null || { echo "the app ended"; exit 1; }
  kill $pid; wait $pid 2>/dev/null || true
' "$bin" "$log" "$work" && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  echo "the wizard did not survive its provider step"; tail -n 40 "$log"; exit 1
fi
sanitizer_clean "$log"
grep -q "command plugin:http|fetch_send called" "$log" || { echo "the page did not probe through the HTTP plugin"; exit 1; }
echo "wizard provider step ok in window mode"
