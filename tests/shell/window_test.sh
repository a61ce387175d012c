#!/usr/bin/env bash
# Window mode under Xvfb: the real window loads the embedded page, the page's
# first call (opening its database) is answered, its stylesheet applies, and a screenshot is
# saved in the build folder.
set -euo pipefail
bin="$1"; out="$2"
source "$(dirname "$0")/window_env.sh"
log="$work/app.log"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$0" >"$1" 2>&1 &
  pid=$!
  for i in $(seq 1 150); do
    if grep -q "command plugin:sql|load called" "$1"; then
      sleep 3
      xwd -root -silent | /usr/bin/convert xwd:- png:"$2/window-screenshot.png" || true
      kill $pid; wait $pid 2>/dev/null; exit 0
    fi
    if ! kill -0 $pid 2>/dev/null; then break; fi
    sleep 0.2
  done
  kill $pid 2>/dev/null; exit 1
' "$bin" "$log" "$out" && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  echo "window did not answer the page's first call"; cat "$log"; exit 1
fi
sanitizer_clean "$log"
grep -q "page loaded: vaxotrel://app/index.html" "$log" || { echo "page load not seen"; cat "$log"; exit 1; }
# The stylesheet is a separate file; when the window applies it, the page shows the default
# theme's tinted background instead of the plain white of an unstyled page.
pixel=$(/usr/bin/convert "$out/window-screenshot.png" -format '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]' -crop 1x1+400+500 info:)
if [ "$pixel" = "255,255,255" ]; then
  echo "the page is not styled: pixel at 400,500 is plain white"; exit 1
fi
echo "window round-trip ok, styles applied; screenshot: $out/window-screenshot.png"
