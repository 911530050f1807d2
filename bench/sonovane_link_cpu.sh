#!/bin/sh
# CPU of sonovane-link, idle and while a 16-channel stream plays into it at quantum 256, on a
# private PipeWire session (own runtime folder and bus; everything started here is stopped by
# PID at the end). Usage: bench/sonovane_link_cpu.sh [build folder] [seconds per phase]
set -eu
build=${1:-build}
seconds=${2:-10}
app="$build/apps/sonovane-link"
[ -x "$app" ] || { echo "no $app: build the sonovane_link target first" >&2; exit 1; }
app=$(cd "$(dirname "$app")" && pwd)/$(basename "$app")

dir=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in $pids; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

export XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run" HOME="$dir/home" XDG_STATE_HOME="$dir/state"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
export TAVLIN_LINK_SOCKET="$dir/run/link.sock" TAVLIN_LINK_SHARED_DATA="/tavlin_cpu_bench.$$"
mkdir -p "$dir/run" "$dir/home" "$dir/state"
chmod 700 "$dir/run"
dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >"$dir/dbus.log" 2>&1 & pids="$! $pids"
sleep 0.3
pipewire >"$dir/pipewire.log" 2>&1 & pids="$! $pids"
sleep 0.5
wireplumber >"$dir/wireplumber.log" 2>&1 & pids="$! $pids"
sleep 1
pw-metadata -n settings 0 clock.force-quantum 256 >/dev/null
"$app" >"$dir/link.log" 2>&1 & link=$!; pids="$link $pids"
sleep 2

run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
measure() {
  before=$(run_ns "$link"); sleep "$seconds"; after=$(run_ns "$link")
  awk -v d=$((after - before)) -v s="$seconds" \
    'BEGIN { printf "%.2f %% of one core (%.1f us per 256-frame cycle)\n", d / 1e7 / s, d / 1e3 / (s * 48000 / 256) }'
}

printf 'idle:    '; measure
# A 16-channel float stream of noise, as long as the measurement and a little more.
frames=$((48000 * (2 * seconds + 6)))
head -c $((frames * 64)) /dev/urandom | \
  pw-cat --playback --target sonovane-link --rate 48000 --channels 16 \
    --channel-map FL,FR,FC,LFE,SL,SR,RL,RR,TFL,TFR,TRL,TRR,FLC,FRC,BLC,BRC \
    --format f32 --volume 0.01 - >"$dir/play.log" 2>&1 & pids="$! $pids"
sleep 2
printf 'playing: '; measure
if command -v python3 >/dev/null; then
  python3 -c 'import os, socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.connect(os.environ["TAVLIN_LINK_SOCKET"])
while s.recv(4096): pass' >"$dir/reader.log" 2>&1 & pids="$! $pids"
  sleep 1
  printf 'playing, one reader: '; measure
fi
if [ -s "$dir/play.log" ]; then echo "the player said:"; head -3 "$dir/play.log"; fi
shm_name=${TAVLIN_LINK_SHARED_DATA#/}
rm -f "/dev/shm/$shm_name"
