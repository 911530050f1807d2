#!/usr/bin/env bash
# jalv_gtk_meters_like_app_test.sh LV2_BUNDLE_DIR PLUGIN_URI STANDALONE_EXE HOOK_CLIENT SCREENSHOT_DIR
# The LV2 editor in jalv.gtk3 draws the binaural output's peak texts as the application's window
# draws them, with both pages as shipped and both outputs silent (jalv's JACK server plays
# nothing; the application, on its simulated devices, has every renderer input muted): around
# the two "-Inf" texts each window shows only the page (#111316) or the text over it, and the
# two windows' pixels there are the same. The editor's meter view puts the texts 18 + 395 pt
# right of the page's meter block and 12 * 12 + 118 pt down, the application's 20 + 395 pt and
# the same; the application's page is found on the screen from a pointer move it reports
# (TAVLIN_TEST_HOOK_SOCKET, HOOK_CLIENT). The window dumps are kept in SCREENSHOT_DIR.
# Everything started here is stopped here, by PID.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/jack_test_session.sh"
run_with_private_shm "$0" "$@"
begin_session
bundle="$1"
uri="$2"
app="$3"
hook_client="$4"
shots="$5"
pixels="$here/../support/meter_pixels.py"
page_colour=111316
text_colours=c2eb65,fffb50,ff0000
mkdir -p "$shots" "$work/home" "$work/run"
chmod 700 "$work/run"
export LV2_PATH="$(dirname "$bundle")"
export JACK_DEFAULT_SERVER="tavlin_jalv_meters_like_app_$$"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state"
export XDG_CACHE_HOME="$work/home/cache" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/run"
unset DBUS_SESSION_BUS_ADDRESS
start_private_xvfb
start_private_jack
open_host_stdin

# Looks at the output peak texts in dump $1 (rectangle $2..$5) until 4 looks pass, with `$6...`
# making each dump; fails at the first look where anything but page or text shows.
look_until_good() {
  local dump="$1" png="$2" x="$3" y="$4" good=0 status verdict=""
  shift 4
  for ((look = 0; look < 40 && good < 4; look++)); do
    sleep 0.5
    "$@" >/dev/null 2>&1 || continue
    set +e
    verdict="$(python3 "$pixels" "$dump" "$png" "$x" "$y" 66 28 "$page_colour" "$text_colours")"
    status=$?
    set -e
    ((status == 1)) && fail "$png: $verdict"
    ((status == 0)) && good=$((good + 1))
  done
  ((good >= 4)) || fail "no output peak texts in $png: $verdict"
}

# ---- the editor
stdbuf -oL jalv.gtk3 "$uri" <"$work/stdin" >"$work/jalv.log" 2>&1 &
jalv=$!
pids+=($jalv)
wait_for 300 helper_shown || fail "jalv.gtk3 showed no editor"
wait_for 300 plug_window || fail "no editor helper window"
plug="$(plug_window)"
# main.html's meter block sits at (0, 324).
editor_x=$((0 + 18 + 395 - 9)) editor_y=$((324 + 262 - 4))
look_until_good "$work/editor.xwd" "$shots/editor_page.png" "$editor_x" "$editor_y" \
  xwd -silent -id "$plug" -out "$work/editor.xwd"
stop_process "$jalv"

# ---- the application
TAVLIN_AUDIO_BACKEND=sim TAVLIN_TEST_HOOK_SOCKET="$work/hook" "$app" --input "Sim Input" --render sim-output-2 \
  --mute 1,2,3,4,5,6,7,8,9,10,11,12 --settings "$work/settings.json" >"$work/app.log" 2>&1 &
pids+=($!)
ask() { python3 "$hook_client" "$work/hook" standalone.html "$1"; }
value() { python3 -c 'import json, sys; r = json.load(sys.stdin); print(" ".join(str(int(v)) for v in r["value"]) if r.get("ok") and r.get("value") else "")'; }
loaded() { ask 'return document.readyState === "complete" && typeof window.kv === "object";' | grep -q '"value": true'; }
wait_for 300 loaded || fail "the application's page did not load"
ask 'window.pointer_at = null; document.addEventListener("mousemove", (e) => { window.pointer_at = [e.clientX, e.clientY]; }); return 1;' >/dev/null
at=""
for ((try = 0; try < 50; try++)); do
  xdotool mousemove --sync 600 400 mousemove --sync 601 401 >/dev/null 2>&1 || true
  at="$(ask 'return window.pointer_at;' | value)"
  [[ -n "$at" ]] && break
done
[[ -n "$at" ]] || fail "the application's page saw no pointer move"
xdotool mousemove 0 0
read -r client_x client_y <<<"$at"
read -r block_x block_y <<<"$(ask 'const r = document.getElementById("meter_area").getBoundingClientRect(); return [r.left, r.top];' | value)"
app_x=$((601 - client_x + block_x + 20 + 395 - 9)) app_y=$((401 - client_y + block_y + 262 - 4))
look_until_good "$work/app.xwd" "$shots/app_page.png" "$app_x" "$app_y" xwd -root -silent -out "$work/app.xwd"

verdict="$(python3 "$pixels" --same "$work/editor.xwd" "$editor_x" "$editor_y" "$work/app.xwd" "$app_x" "$app_y" 66 28)" ||
  fail "the editor's output peak texts differ from the application's: $verdict (screenshots in $shots)"
echo "output peak texts alike in the editor and the application: $verdict"
