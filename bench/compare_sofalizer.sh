#!/usr/bin/env bash
# Compares the CPU time per second of audio of tavlin-render (dry profile, 512-frame blocks)
# with FFmpeg's sofalizer filter, on the same 12-channel 48 kHz file with the same SOFA file,
# in one run. sofalizer's figure is its marginal cost: the same ffmpeg command with the filter
# minus without it (decoding and encoding cancel out). tavlin-render's figure is its whole
# process (reading, rendering through the render core, writing), so the comparison favours
# sofalizer. A second, per-second figure subtracts a short run from the long one for both, which
# removes start-up costs (opening the SOFA file, planning). Both run single-threaded.
#
# usage: bench/compare_sofalizer.sh [seconds of audio, default 60]
# needs: ffmpeg with sofalizer (Debian package ffmpeg), a built build/apps/tavlin-render.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
sofa=/usr/share/libmysofa/default.sofa
render="${TAVLIN_RENDER:-$root/build/apps/tavlin-render}"  # another build: TAVLIN_RENDER=path
layout="FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR+TBL+TBR"  # 7.1.4 in WAV order

command -v ffmpeg >/dev/null || { echo "compare_sofalizer: ffmpeg is missing (apt-get install ffmpeg)" >&2; exit 1; }
ffmpeg -hide_banner -filters 2>/dev/null | grep sofalizer >/dev/null || { echo "compare_sofalizer: this ffmpeg has no sofalizer" >&2; exit 1; }
[[ -x "$render" ]] || { echo "compare_sofalizer: build tavlin-render first (scripts/run.sh or ninja -C build tavlin_render_app)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
short=5  # a short run of the same kind: subtracting it leaves the cost per second of audio

# Twelve independent noise channels, 32-bit float, with a 7.1.4 channel mask.
make_bed() {  # seconds, path
  local expr=""
  for c in $(seq 0 11); do expr+="${expr:+|}0.25*(random($c)*2-1)"; done
  ffmpeg -hide_banner -loglevel error -f lavfi -i "aevalsrc=${expr}:s=48000:d=$1:c=${layout}" -c:a pcm_f32le "$2"
}
make_bed "$seconds" "$work/long.wav"
make_bed "$short" "$work/short.wav"

# CPU seconds (user + system) of a command, children included (bash's time keyword).
cpu_of() {
  local TIMEFORMAT='%U %S'
  { time "$@" >/dev/null 2>"$work/err"; } 2>"$work/time" || { cat "$work/err" >&2; return 1; }
  awk '{print $1+$2}' "$work/time"
}

best() {  # the smallest of three runs: least disturbed by other load
  local best_s="" s
  for _ in 1 2 3; do
    s=$(cpu_of "$@")
    if [[ -z "$best_s" ]] || awk -v a="$s" -v b="$best_s" 'BEGIN{exit !(a<b)}'; then best_s=$s; fi
  done
  echo "$best_s"
}

ffmpeg_run() {  # input, filter
  ffmpeg -hide_banner -loglevel error -threads 1 -filter_threads 1 -y -i "$1" -af "$2" -c:a pcm_f32le "$work/ff.wav"
}
tavlin_run() {  # input
  "$render" "$1" "$work/tavlin.wav" --profile 0 --block 512 --no-tail
}

declare -A t
for len in long short; do
  t[base_$len]=$(best ffmpeg_run "$work/$len.wav" "aformat=channel_layouts=stereo")
  t[sofa_$len]=$(best ffmpeg_run "$work/$len.wav" "sofalizer=sofa=${sofa}:type=freq")
  t[ours_$len]=$(best tavlin_run "$work/$len.wav")
done

awk -v bl="${t[base_long]}" -v sl="${t[sofa_long]}" -v ol="${t[ours_long]}" \
    -v bs="${t[base_short]}" -v ss="${t[sofa_short]}" -v os="${t[ours_short]}" \
    -v secs="$seconds" -v short="$short" -v sofa="$sofa" 'BEGIN {
  printf "audio: %d s (and %d s), 12 channels (7.1.4), 48 kHz, SOFA %s, one thread each\n", secs, short, sofa
  printf "                                     whole %d s run    per second of audio (slope)\n", secs
  sofa_run = sl - bl; ours_run = ol
  sofa_slope = ((sl - bl) - (ss - bs)) / (secs - short); ours_slope = (ol - os) / (secs - short)
  printf "ffmpeg sofalizer (type=freq), marginal  %7.3f s CPU     %6.2f ms CPU\n", sofa_run, 1000 * sofa_slope
  printf "tavlin-render, whole process            %7.3f s CPU     %6.2f ms CPU\n", ours_run, 1000 * ours_slope
  if (ours_run > 0) printf "ratio sofalizer / tavlin-render          %6.2fx", sofa_run / ours_run
  if (ours_slope > 0) printf "            %6.2fx", sofa_slope / ours_slope
  printf "\n(the whole-run figure charges tavlin-render with its start-up, file reading and writing and\n"
  printf " the render core; sofalizer only with its own filter work)\n"
}'
