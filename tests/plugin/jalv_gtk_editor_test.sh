#!/usr/bin/env bash
# jalv_gtk_editor_test.sh LV2_BUNDLE_DIR PLUGIN_URI TEST_PAGE
# The LV2 editor in a third-party GTK host: jalv.gtk3 (X11 plug-in UIs through suil) on a
# private Xvfb and a private JACK server on the dummy backend. The editor's helper must start
# as jalv's child, its window must sit inside jalv's plug-in window, a click on the page must
# reach the plug-in (TEST_PAGE, shown instead of the real page, sets the input gain to -7 dB
# on any press; the plug-in reports the new value to its UI, which jalv -d prints), and when
# jalv is closed the helper and its web processes must be gone. Everything started here is
# stopped here, by PID.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/jack_test_session.sh"
run_with_private_shm "$0" "$@"
begin_session
source_bundle="$1"
uri="$2"
test_page="$3"
copy_bundle_with_page "$source_bundle" "$test_page"
export JACK_DEFAULT_SERVER="tavlin_jalv_gtk_test_$$"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
start_private_xvfb
start_private_jack
open_host_stdin
# -d prints what passes between plug-in and UI; line-buffered so it can be read while jalv runs.
stdbuf -oL jalv.gtk3 -d -n tavlin_jalv_gtk "$uri" <"$work/stdin" >"$work/jalv.log" 2>&1 &
jalv=$!
pids+=($jalv)

helper_pid() { pgrep -P "$jalv" -f tavlin_editor_helper; }
wait_for 200 helper_pid || fail "jalv.gtk3 opened no editor helper"
helper="$(helper_pid)"

# The helper's plug window must be a descendant of jalv's plug-in window.
embedded() {
  xwininfo -root -tree | awk '
    /"Kelvadorine Sonovane": \("jalv.gtk3"/ { inside = 1; depth = match($0, /[^ ]/); next }
    inside && match($0, /[^ ]/) <= depth { inside = 0 }
    inside && /"tavlin_editor_helper"/ { found = 1 }
    END { exit found ? 0 : 1 }'
}
wait_for 300 embedded || { xwininfo -root -tree >"$work/tree.log"; fail "the helper's window is not inside jalv's window"; }

# A press on the page (at 100,100 in the helper's window, placed on the screen by xwininfo)
# sets the input gain; pressed again until the page has loaded and the plug-in answers.
gain_set() { grep -A4 'patch:Set' "$work/jalv.log" | grep -q 'input_gain' && grep -Eq 'patch:value "?-7(\.0+)?' "$work/jalv.log"; }
clicked=0
for ((try = 0; try < 100; try++)); do
  read -r x y < <(helper_origin) || true
  if [[ -n "${x:-}" ]]; then
    xdotool mousemove "$((x + 100))" "$((y + 100))" click 1 >/dev/null 2>&1 || true
  fi
  sleep 0.3
  if gain_set; then clicked=1; break; fi
done
((clicked)) || fail "a click on the page did not reach the plug-in's input gain"

web_processes="$(pgrep -P "$helper" || true)"
stop_process "$jalv"
gone() { ! kill -0 "$helper" 2>/dev/null && for p in $web_processes; do ! kill -0 "$p" 2>/dev/null || return 1; done; }
wait_for 100 gone || fail "the helper (or its web processes) outlived jalv"
echo "jalv.gtk3 embedded the editor, a page click set the input gain; helper $helper ended with it"
