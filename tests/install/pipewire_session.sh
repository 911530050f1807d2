# Sourced after tests/plugin/jack_test_session.sh (begin_session, wait_for, fail, pids, work):
# a private PipeWire session in $work/run (own D-Bus session bus, pipewire, wireplumber), its
# processes added to `pids` so that cleanup stops them.
start_private_pipewire() {
  export XDG_RUNTIME_DIR="$work/run" PIPEWIRE_RUNTIME_DIR="$work/run"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/bus"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >"$work/dbus.log" 2>&1 &
  pids+=($!)
  wait_for 50 test -S "$XDG_RUNTIME_DIR/bus" || fail "the D-Bus session bus did not start"
  pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  wait_for 100 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "pipewire did not start"
  wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=($!)
}

# Waits up to TENTHS tenths of a second for a node described as "Sonovane Link".
wait_for_sonovane_link() {
  wait_for "$1" sh -c 'pw-cli ls Node | grep -q "node.description = \"Sonovane Link\""'
}
