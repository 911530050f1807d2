#!/usr/bin/env bash
# jalv_gtk_state_test.sh LV2_BUNDLE_DIR PLUGIN_URI TEST_PAGE
# What a user sets on the LV2 editor's page in jalv.gtk3 is what the host keeps. A press on the
# page (TEST_PAGE, shown instead of the real page) solos L and picks personalized HRTF without
# head tracking; a right-button press then reverses the routing. A few seconds later (the
# plug-in polls the renderers' availability once a second) the host's Renderer Mode still
# says so, and jalv's own File > Save (its menu and file dialog) writes a state with Solo 01
# and the mode. jalv run again from that state shows the same control values, and its editor, opened
# on the restored plug-in, finds L soloed with the reversed routing (the test page then sets
# the input gain to -9 dB, which jalv -d shows). Everything started here is stopped here, by PID.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/jack_test_session.sh"
run_with_private_shm "$0" "$@"
begin_session
source_bundle="$1"
uri="$2"
test_page="$3"
copy_bundle_with_page "$source_bundle" "$test_page"
export JACK_DEFAULT_SERVER="tavlin_jalv_state_test_$$"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"
start_private_xvfb
start_private_jack
open_host_stdin

# The last value jalv -d shows the plug-in sending its UI for parameter $2, in log $1.
last_value() {
  awk -v name="$2" '/patch:Set/ { in_set = 1; hit = 0 } in_set && index($0, name) { hit = 1 }
    in_set && hit && /patch:value/ { v = $0; sub(/.*patch:value "?/, "", v); sub(/["^ ;].*/, "", v); last = v; in_set = 0 }
    END { print last }' "$1"
}
# Presses button $1 on the page until `$2...` succeeds (the page may still be loading).
press_until() {
  local button="$1" x y; shift
  for ((try = 0; try < 100; try++)); do
    read -r x y < <(helper_origin) || true
    [[ -n "${x:-}" ]] && xdotool mousemove "$((x + 100))" "$((y + 100))" click "$button" >/dev/null 2>&1 || true
    sleep 0.3
    "$@" && return 0
  done
  return 1
}
numerically() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 == b + 0) }'; }
gain_is() { numerically "$(last_value "$work/jalv.log" input_gain)" "$1"; }

# ---- the user's session: page presses, then jalv's Save
cd "$work"  # where jalv's file dialog opens
stdbuf -oL jalv.gtk3 -d "$uri" <"$work/stdin" >"$work/jalv.log" 2>&1 &
jalv=$!
pids+=($jalv)
wait_for 300 helper_shown || fail "jalv.gtk3 showed no editor"
press_until 1 gain_is -7 || fail "a press on the page did not reach the plug-in"
# The routing edit reaches nothing the host shows; the restored editor below checks it.
press_until 3 true
sleep 2.5  # two availability polls
mode="$(last_value "$work/jalv.log" renderer_mode)"
numerically "$mode" 1 || fail "the plug-in's Renderer Mode is '$mode' a while after the page chose personalized HRTF (1)"

# File > Save in jalv's menu bar (its window sits at the screen's top-left corner).
saved="$work/saved"
xdotool mousemove 19 12 click 1
sleep 0.5
xdotool key Down Return
wait_for 100 xdotool search --name '^Save State$' || fail "File > Save opened no Save State dialog in jalv.gtk3"
dialog="$(xdotool search --name '^Save State$' | head -1)"
sleep 0.5
xdotool windowfocus --sync "$dialog" type --delay 20 "$saved"
# The first Return may only close the name field's completion list.
for ((try = 0; try < 3; try++)); do
  xdotool windowfocus --sync "$dialog" key Return >/dev/null 2>&1 || true
  wait_for 30 test -s "$saved/state.ttl" && break
done
test -s "$saved/state.ttl" || fail "jalv saved no state in $saved"
sleep 0.5
stop_process "$jalv"

# The saved state: each control port's value follows its symbol.
port_value() {
  tr -s ' \n\t' ' ' <"$saved/state.ttl" | grep -o "lv2:symbol \"$1\" ; pset:value [-0-9.e+]*" | awk '{ print $NF }'
}
for expected in "solo_01 1" "solo_02 0" "mute_01 0" "renderer_mode 1" "input_gain -7"; do
  read -r symbol value <<<"$expected"
  saved_value="$(port_value "$symbol")"
  [[ -n "$saved_value" ]] && numerically "$saved_value" "$value" || fail "the saved state has $symbol = '$saved_value', not $value"
done

# ---- the saved state in jalv again: the console shows the ports
stdbuf -oL jalv -l "$saved" <"$work/stdin" >"$work/restored.log" 2>&1 &
restored=$!
pids+=($restored)
exec 3>"$work/stdin"
wait_for 150 sh -c 'jack_lsp | grep -q ":audio_out_2"' || fail "jalv did not start from the saved state"
echo "controls" >&3
wait_for 50 grep -q "^renderer_mode = " "$work/restored.log" || fail "jalv listed no controls"
for expected in "solo_01 = 1.000000" "solo_02 = 0.000000" "renderer_mode = 1.000000" "input_gain = -7.000000"; do
  grep -q "^$expected" "$work/restored.log" || fail "jalv restored from the state does not show $expected"
done
stop_process "$restored"

# ---- and in jalv.gtk3 with the editor: the page is opened with L soloed and the routing reversed
stdbuf -oL jalv.gtk3 -d -l "$saved" "$uri" <"$work/stdin" >"$work/reopened.log" 2>&1 &
reopened=$!
pids+=($reopened)
reopened_gain() { numerically "$(last_value "$work/reopened.log" input_gain)" -9; }
wait_for 300 reopened_gain || fail "the restored plug-in's editor did not find L soloed with the reversed routing"
exec 3>&-
echo "page choices kept: Renderer Mode $mode after the polls; solo, mode and routing saved by jalv and restored"
