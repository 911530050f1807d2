#!/usr/bin/env bash
# jalv_test.sh LV2_BUNDLE_DIR PLUGIN_URI
# A third-party LV2 host: jalv loads the plug-in against a private JACK server on the dummy
# backend; the plug-in must offer 12 audio inputs and 2 outputs and process a metronome
# connected to its first input while jack_rec records its output. Everything started here is
# stopped here, by PID.
set -euo pipefail
# JACK registers its servers in /dev/shm, and a server that dies uncleanly stays registered;
# after a few such runs no new server may start. Where a mount namespace is allowed (root, as
# in CI) the test runs with a /dev/shm of its own, which vanishes with it.
if [[ -z "${TAVLIN_JALV_PRIVATE_SHM:-}" ]] && unshare --mount --propagation private true 2>/dev/null; then
  export TAVLIN_JALV_PRIVATE_SHM=1
  exec unshare --mount --propagation private bash -c 'mount -t tmpfs -o size=1g tmpfs /dev/shm && exec bash "$0" "$@"' "$0" "$@"
fi
bundle="$1"
uri="$2"
work="$(mktemp -d)"
export JACK_DEFAULT_SERVER="tavlin_jalv_test_$$"
export JACK_NO_AUDIO_RESERVATION=1
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
pids=()

cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; cat "$log" >&2; done
  exit 1
}

wait_for() {  # wait_for TENTHS COMMAND...: retries until the command succeeds
  local tries="$1"; shift
  for ((i = 0; i < tries; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
pids+=($!)
wait_for 100 jack_lsp || fail "the JACK server did not start"

# jalv quits when its standard input closes; the fifo stays open until cleanup.
mkfifo "$work/stdin"
sleep 600 >"$work/stdin" &
pids+=($!)
LV2_PATH="$(dirname "$bundle")" jalv -n tavlin_jalv -x "$uri" <"$work/stdin" >"$work/jalv.log" 2>&1 &
pids+=($!)
wait_for 150 sh -c 'jack_lsp | grep -q "tavlin_jalv:audio_out_2"' || fail "jalv did not create the plug-in's ports"

inputs="$(jack_lsp | grep -c '^tavlin_jalv:audio_in_' || true)"
outputs="$(jack_lsp | grep -c '^tavlin_jalv:audio_out_' || true)"
[[ "$inputs" == 12 ]] || fail "expected 12 audio inputs, found $inputs"
[[ "$outputs" == 2 ]] || fail "expected 2 audio outputs, found $outputs"

jack_metro -n metro -b 240 >"$work/metro.log" 2>&1 &
pids+=($!)
wait_for 100 sh -c 'jack_lsp | grep -q "^metro:"' || fail "jack_metro did not start"
jack_connect "$(jack_lsp | grep '^metro:' | head -1)" tavlin_jalv:audio_in_1 || fail "cannot connect the metronome"
jack_rec -f "$work/out.wav" -d 1 -b 16 tavlin_jalv:audio_out_1 tavlin_jalv:audio_out_2 >"$work/rec.log" 2>&1 \
  || fail "jack_rec could not record the plug-in's output"
# A WAV header is 44 bytes; one second of 16-bit stereo at 48 kHz is 192000 bytes.
size="$(stat -c %s "$work/out.wav")"
((size > 100000)) || fail "recorded only $size bytes"
kill -0 "${pids[2]}" 2>/dev/null || fail "jalv exited while processing"
echo "jalv hosted the plug-in: $inputs inputs, $outputs outputs, recorded $size bytes"
