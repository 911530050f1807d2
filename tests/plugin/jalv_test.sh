#!/usr/bin/env bash
# jalv_test.sh LV2_BUNDLE_DIR PLUGIN_URI
# A third-party LV2 host: jalv loads the plug-in against a private JACK server on the dummy
# backend; the plug-in must offer 12 audio inputs and 2 outputs, take its settings as control
# ports (given on jalv's command line and its console) and show them back, and process a
# metronome connected to its first input while jack_rec records its output. Everything
# started here is stopped here, by PID.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/jack_test_session.sh"
run_with_private_shm "$0" "$@"
begin_session
bundle="$1"
uri="$2"
export JACK_DEFAULT_SERVER="tavlin_jalv_test_$$"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"

start_private_jack
open_host_stdin
# Line-buffered, so that the console's answers reach the log as they are printed.
LV2_PATH="$(dirname "$bundle")" stdbuf -oL jalv -n tavlin_jalv -x -c input_gain=-6 -c rendering_profile=2 "$uri" \
  <"$work/stdin" >"$work/jalv.log" 2>&1 &
jalv=$!
pids+=($jalv)
wait_for 150 sh -c 'jack_lsp | grep -q "tavlin_jalv:audio_out_2"' || fail "jalv did not create the plug-in's ports"

inputs="$(jack_lsp | grep -c '^tavlin_jalv:audio_in_' || true)"
outputs="$(jack_lsp | grep -c '^tavlin_jalv:audio_out_' || true)"
[[ "$inputs" == 12 ]] || fail "expected 12 audio inputs, found $inputs"
[[ "$outputs" == 2 ]] || fail "expected 2 audio outputs, found $outputs"

# The settings are control ports jalv knows by symbol and reports with their values.
! grep -q "unknown control" "$work/jalv.log" || fail "jalv does not know a control given on its command line"
exec 3>"$work/stdin"
echo "set solo_05 1" >&3
echo "controls" >&3
wait_for 50 grep -q "^solo_05 = 1.000000" "$work/jalv.log" || fail "jalv did not show solo_05 switched on"
for expected in "input_gain = -6.000000" "rendering_profile = 2.000000" "mute_05 = 0.000000" "renderer_mode = 0.000000"; do
  grep -q "^$expected" "$work/jalv.log" || fail "jalv did not show $expected"
done

jack_metro -n metro -b 240 >"$work/metro.log" 2>&1 &
pids+=($!)
wait_for 100 sh -c 'jack_lsp | grep -q "^metro:"' || fail "jack_metro did not start"
jack_connect "$(jack_lsp | grep '^metro:' | head -1)" tavlin_jalv:audio_in_1 || fail "cannot connect the metronome"
jack_rec -f "$work/out.wav" -d 1 -b 16 tavlin_jalv:audio_out_1 tavlin_jalv:audio_out_2 >"$work/rec.log" 2>&1 \
  || fail "jack_rec could not record the plug-in's output"
# A WAV header is 44 bytes; one second of 16-bit stereo at 48 kHz is 192000 bytes.
size="$(stat -c %s "$work/out.wav")"
((size > 100000)) || fail "recorded only $size bytes"
still_running "$jalv" || fail "jalv exited while processing"
exec 3>&-
echo "jalv hosted the plug-in: $inputs inputs, $outputs outputs, its controls, recorded $size bytes"
