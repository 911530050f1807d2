#!/usr/bin/env bash
# jalv_gtk_meter_pixels_test.sh LV2_BUNDLE_DIR PLUGIN_URI TEST_PAGE SCREENSHOT_DIR
# The LV2 editor's meters in jalv.gtk3 show the page through them, as the application's window
# does: with a metronome playing into the plug-in, the output peak texts change (the meters
# repaint just those), and around them the editor's window must show only the page's colour
# or the texts' colours over it, never the window's own background. TEST_PAGE (one colour,
# #203040) reports the meters' place, so the texts sit at a known spot: the meter view's top
# left at (0, 120), its streams 38 pt right and 210 pt down, the output texts from x 395 and
# y 12 * 12 + 118 of the view. The dumps are kept in SCREENSHOT_DIR. Everything started here is
# stopped here, by PID.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/jack_test_session.sh"
run_with_private_shm "$0" "$@"
begin_session
source_bundle="$1"
uri="$2"
test_page="$3"
shots="$4"
mkdir -p "$shots"
copy_bundle_with_page "$source_bundle" "$test_page"
export JACK_DEFAULT_SERVER="tavlin_jalv_meter_pixels_$$"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
start_private_xvfb
start_private_jack
open_host_stdin
stdbuf -oL jalv.gtk3 -d -n tavlin_jalv_meters "$uri" <"$work/stdin" >"$work/jalv.log" 2>&1 &
jalv=$!
pids+=($jalv)
wait_for 300 helper_shown || fail "jalv.gtk3 showed no editor"

# Pressed until the page has loaded and the plug-in answers: the meters are placed by then.
gain_set() { grep -A4 'patch:Set' "$work/jalv.log" | grep -q 'input_gain' && grep -Eq 'patch:value "?-7(\.0+)?' "$work/jalv.log"; }
clicked=0
for ((try = 0; try < 100; try++)); do
  read -r x y < <(helper_origin) || true
  [[ -n "${x:-}" ]] && xdotool mousemove "$((x + 100))" "$((y + 100))" click 1 >/dev/null 2>&1 || true
  sleep 0.3
  if gain_set; then clicked=1; break; fi
done
((clicked)) || fail "the editor's page did not load"

jack_metro -n metro -b 200 >"$work/metro.log" 2>&1 &
pids+=($!)
wait_for 100 sh -c 'jack_lsp | grep -q "^metro:"' || fail "jack_metro did not start"
jack_connect "$(jack_lsp | grep '^metro:' | head -1)" tavlin_jalv_meters:audio_in_1 || fail "cannot connect the metronome"

wait_for 300 plug_window || fail "no editor helper window"
plug="$(plug_window)"
# Output peak texts: x 38 + 395 = 433, y 120 + 210 + 262 = 592, two 12 pt rows; a margin around.
region=(424 584 66 40)
good=0
for ((look = 0; look < 40 && good < 6; look++)); do
  sleep 0.5
  xwd -silent -id "$plug" -out "$work/editor.xwd" || continue
  set +e
  verdict="$(python3 "$here/../support/meter_pixels.py" "$work/editor.xwd" "$shots/editor.png" "${region[@]}" 203040 c2eb65,fffb50,ff0000)"
  status=$?
  set -e
  case "$status" in
    0) good=$((good + 1)) ;;
    1) fail "editor meters (screenshot $shots/editor.png): $verdict" ;;
  esac
done
((good >= 6)) || fail "the editor showed no output peak texts: $verdict"
echo "output peak texts over the page in $good looks ($verdict); screenshot $shots/editor.png"
