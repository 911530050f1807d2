#!/usr/bin/env bash
# CPU of `tavlin-standalone --headless` rendering a 12-channel bed to stereo live, on a private
# PipeWire session (its own runtime folder, D-Bus bus, pipewire and wireplumber; nothing of a
# desktop session is touched) at quantum 256 and 48 kHz, profile 2. Prints the process's CPU
# share of one core over the measured span, and the daemon's share idling and while rendering.
#   scripts/measure_standalone.sh [seconds, default 30]   (BUILD=build by default)
set -euo pipefail
BUILD=${BUILD:-build}
SPAN=${1:-30}
APP_BIN=$(realpath "$BUILD/apps/tavlin-standalone")
dir=$(mktemp -d /tmp/tavlin-measure-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -m 700 "$dir/run" "$dir/home"
export XDG_RUNTIME_DIR=$dir/run PIPEWIRE_RUNTIME_DIR=$dir/run HOME=$dir/home
export XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.local/state XDG_DATA_HOME=$dir/home/.local/share
export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus
unset PIPEWIRE_REMOTE
wait_for() {
  for _ in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.05; done
  echo "measure: $1 did not appear" >&2
  exit 1
}
dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >"$dir/dbus.log" 2>&1 & pids+=($!)
wait_for "$dir/run/bus"
pipewire >"$dir/pipewire.log" 2>&1 & pids+=($!)
daemon=$!
wait_for "$dir/run/pipewire-0"
wireplumber >"$dir/wireplumber.log" 2>&1 & pids+=($!)
sleep 1

pos='[FL FR FC LFE RL RR SL SR TFL TFR TRL TRR]'
pw-loopback --capture-props="media.class=Audio/Sink node.name=bedin audio.channels=12 audio.position=$pos" \
  --playback-props="media.class=Audio/Source node.name=bed audio.channels=12 audio.position=$pos" \
  >"$dir/loopback.log" 2>&1 & pids+=($!)
pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=phones node.description="Phones" media.class=Audio/Sink object.linger=true audio.channels=2 audio.position=[FL FR] }' >/dev/null
python3 - "$dir/bed.wav" "$((2 * SPAN + 30))" <<'PY'
import math, random, struct, sys, wave
path, seconds = sys.argv[1], int(sys.argv[2])
rate, channels = 48000, 12
random.seed(1)
with wave.open(path, "wb") as w:
    w.setnchannels(channels); w.setsampwidth(2); w.setframerate(rate)
    block = bytearray()
    for i in range(rate):  # one second, looped: a tone per channel plus a little noise
        for c in range(channels):
            v = 0.1 * math.sin(2 * math.pi * (200 + 100 * c) * i / rate) + random.uniform(-0.01, 0.01)
            block += struct.pack("<h", int(v * 32767))
    for _ in range(seconds):
        w.writeframes(block)
PY
# pw-play falls back to the default sink if "bedin" is not there yet.
for _ in $(seq 100); do pw-cli ls Node 2>/dev/null | grep -q 'node.name = "bedin"' && break; sleep 0.1; done
pw-metadata -n settings 0 clock.force-rate 48000 >/dev/null
pw-metadata -n settings 0 clock.force-quantum 256 >/dev/null
pw-play --target bedin "$dir/bed.wav" >"$dir/play.log" 2>&1 & pids+=($!)
sleep 2

ticks=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
share() { awk -v a="$1" -v b="$2" -v t="$ticks" -v s="$SPAN" 'BEGIN { printf "%.2f", (b - a) / t / s * 100 }'; }

"$APP_BIN" --headless --json --input bed --render phones --rate 48000 --buffer 256 --profile 2 \
  --settings "$dir/settings.json" >"$dir/app.out" 2>"$dir/app.err" & pids+=($!)
app=$!
sleep 3
a0=$(cpu "$app"); d0=$(cpu "$daemon"); sleep "$SPAN"; a1=$(cpu "$app"); d1=$(cpu "$daemon")
busy=$(share "$d0" "$d1")
kill -INT "$app"; wait "$app" || true
# The same session idling: the bed still playing into the loopback, no engine.
d0=$(cpu "$daemon"); sleep "$SPAN"; d1=$(cpu "$daemon")
idle=$(share "$d0" "$d1")
echo "tavlin-standalone (12 -> 2, quantum 256, 48 kHz, profile 2): $(share "$a0" "$a1") % of one core over ${SPAN} s"
echo "pipewire daemon: $busy % while rendering, $idle % idling afterwards (bed playing, no engine)"
echo "status: first $(head -n 1 "$dir/app.out")"
echo "status: last  $(tail -n 1 "$dir/app.out")"
if [ -s "$dir/app.err" ]; then echo "stderr:"; cat "$dir/app.err"; fi
