# Sourced by the jalv host tests: a private JACK server and the processes started around it.
# Every process a test starts goes into `pids`; on exit they are stopped by PID, last started
# first, each given a few seconds to end before it is killed, so a host that hangs while
# closing cannot hold the test until its timeout.

# Re-executes the calling script with a /dev/shm of its own where a mount namespace is allowed
# (root, as in CI). JACK registers its servers in /dev/shm, and a server that dies uncleanly
# stays registered; after a few such runs no new server may start.
# Usage: run_with_private_shm "$0" "$@"
run_with_private_shm() {
  if [[ -z "${TAVLIN_JALV_PRIVATE_SHM:-}" ]] && unshare --mount --propagation private true 2>/dev/null; then
    export TAVLIN_JALV_PRIVATE_SHM=1
    exec unshare --mount --propagation private bash -c 'mount -t tmpfs -o size=1g tmpfs /dev/shm && exec bash "$0" "$@"' "$@"
  fi
}

still_running() {  # still_running PID: true while the process exists and is not a zombie
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" || return 1
  [[ -n "$state" && "$state" != Z ]]
}

stop_process() {  # stop_process PID: SIGTERM, up to 5 s to end, then SIGKILL
  local pid="$1" name
  name="$(cat "/proc/$pid/comm" 2>/dev/null || echo "$pid")"
  kill "$pid" 2>/dev/null || true
  for ((t = 0; t < 50; t++)); do still_running "$pid" || break; sleep 0.1; done
  if still_running "$pid"; then
    echo "warning: $name ($pid) did not end within 5 s of SIGTERM; killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Clients end before the server they are connected to.
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[i]}"; done
  rm -rf "$work"
}

# A work folder for logs and files, removed with everything else when the test exits.
begin_session() {
  pids=()
  work="$(mktemp -d)"
  trap cleanup EXIT
}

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

# A JACK server named JACK_DEFAULT_SERVER on the dummy backend, 48 kHz, 512 frames.
start_private_jack() {
  export JACK_NO_AUDIO_RESERVATION=1
  jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
  pids+=($!)
  wait_for 100 jack_lsp || fail "the JACK server did not start"
}

# A private X server (Xvfb picks a free display number) for the jalv.gtk3 tests, with DISPLAY
# pointing at it. The server keeps its atoms for the test's whole life (-noreset); the atoms a
# window manager would create are made here, since JUCE only looks them up.
start_private_xvfb() {
  unset WAYLAND_DISPLAY
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 100 test -s "$work/display" || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
  local atom
  for atom in WM_STATE WM_CHANGE_STATE WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_STATE _NET_WM_STATE_HIDDEN \
      _NET_WM_STATE_FULLSCREEN _NET_WM_PING _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO \
      _NET_FRAME_EXTENTS _NET_WORKAREA _NET_WM_ALLOWED_ACTIONS _MOTIF_WM_HINTS _XEMBED _XEMBED_INFO XdndAware XdndEnter; do
    xprop -root -f "TAVLIN_TEST_$atom" 32a -set "TAVLIN_TEST_$atom" "$atom"
  done
}

# A copy of the LV2 bundle $1 under $work/lv2 whose editor shows the page $2 instead of the
# product's; LV2_PATH points there and `bundle` names the copy.
copy_bundle_with_page() {
  mkdir -p "$work/lv2"
  cp -r "$1" "$work/lv2/"
  bundle="$work/lv2/$(basename "$1")"
  cp "$2" "$bundle/html/main.html"
  export LV2_PATH="$work/lv2"
}

# The origin of the editor helper's window on the screen ("X Y").
helper_origin() {
  xwininfo -root -tree | awk '/"tavlin_editor_helper"/ { n = split($NF, a, "+"); print a[2], a[3]; exit }'
}
helper_shown() { [[ -n "$(helper_origin)" ]]; }
# The helper's plug window (the editor's size, 500 wide), not its 10x10 group leader; fails
# until there is one.
plug_window() {
  xwininfo -root -tree | awk '/"tavlin_editor_helper"/ && / 500x/ { print $1; found = 1; exit } END { exit !found }'
}

# A standard input for jalv that stays open until cleanup: jalv quits when its input closes.
open_host_stdin() {
  mkfifo "$work/stdin"
  sleep 600 >"$work/stdin" &
  pids+=($!)
}
