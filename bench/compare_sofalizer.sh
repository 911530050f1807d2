#!/usr/bin/env bash
# Compares the CPU time per second of audio of tavlin-render (dry profile, 512-frame blocks)
# with FFmpeg's sofalizer filter, on the same 12-channel 48 kHz file with the same SOFA file,
# in one run. sofalizer's figure is its marginal cost: the same ffmpeg command with the filter
# minus without it (decoding and encoding cancel out). tavlin-render's figure is its whole
# process (reading, rendering through the render core, writing), so the comparison favours
# sofalizer. Both run single-threaded.
#
# usage: bench/compare_sofalizer.sh [seconds of audio, default 60]
# needs: ffmpeg with sofalizer (Debian package ffmpeg), a built build/apps/tavlin-render.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
sofa=/usr/share/libmysofa/default.sofa
render="$root/build/apps/tavlin-render"
layout="FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR+TBL+TBR"  # 7.1.4 in WAV order

command -v ffmpeg >/dev/null || { echo "compare_sofalizer: ffmpeg is missing (apt-get install ffmpeg)" >&2; exit 1; }
ffmpeg -hide_banner -filters 2>/dev/null | grep sofalizer >/dev/null || { echo "compare_sofalizer: this ffmpeg has no sofalizer" >&2; exit 1; }
[[ -x "$render" ]] || { echo "compare_sofalizer: build tavlin-render first (scripts/run.sh or ninja -C build tavlin_render_app)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bed="$work/bed-7.1.4.wav"

# Twelve independent noise channels, 32-bit float, with a 7.1.4 channel mask.
expr=""
for c in $(seq 0 11); do expr+="${expr:+|}0.25*(random($c)*2-1)"; done
ffmpeg -hide_banner -loglevel error -f lavfi -i "aevalsrc=${expr}:s=48000:d=${seconds}:c=${layout}" \
  -c:a pcm_f32le "$bed"

# CPU seconds (user + system) of a command, children included (bash's time keyword).
cpu_of() {
  local TIMEFORMAT='%U %S'
  { time "$@" >/dev/null 2>"$work/err"; } 2>"$work/time" || { cat "$work/err" >&2; return 1; }
  awk '{print $1+$2}' "$work/time"
}

ffmpeg_run() {
  ffmpeg -hide_banner -loglevel error -threads 1 -filter_threads 1 -y -i "$bed" "$@" -c:a pcm_f32le "$work/ff.wav"
}

best() {  # the smallest of three runs: least disturbed by other load
  local best_s="" s
  for _ in 1 2 3; do
    s=$(cpu_of "$@")
    if [[ -z "$best_s" ]] || awk -v a="$s" -v b="$best_s" 'BEGIN{exit !(a<b)}'; then best_s=$s; fi
  done
  echo "$best_s"
}

base_s=$(best ffmpeg_run -af "aformat=channel_layouts=stereo")
sofa_s=$(best ffmpeg_run -af "sofalizer=sofa=${sofa}:type=freq")
ours_s=$(best "$render" "$bed" "$work/tavlin.wav" --profile 0 --block 512 --no-tail)

awk -v base="$base_s" -v sofa="$sofa_s" -v ours="$ours_s" -v secs="$seconds" 'BEGIN {
  marginal = sofa - base; if (marginal < 0.001) marginal = 0.001
  printf "audio: %d s, 12 channels (7.1.4), 48 kHz, SOFA %s\n", secs, "'"$sofa"'"
  printf "ffmpeg decode+downmix+encode      %7.3f s CPU\n", base
  printf "ffmpeg with sofalizer (type=freq) %7.3f s CPU\n", sofa
  printf "sofalizer marginal                %7.2f ms CPU per s of audio\n", 1000 * marginal / secs
  printf "tavlin-render, whole process      %7.2f ms CPU per s of audio\n", 1000 * ours / secs
  printf "ratio (sofalizer / tavlin-render)  %6.2fx\n", marginal / ours
}'
