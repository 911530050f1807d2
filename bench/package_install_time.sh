#!/usr/bin/env bash
# bench/package_install_time.sh [DEB]  (root, on a machine where installing and purging the
# package is harmless). Prints the package's size, its installed size, and the time from
# `apt install ./DEB` to "Sonovane Link" on a private PipeWire session that is already running
# (as a desktop session's is): apt, then the daemon started by the installed user unit's
# ExecStart line, as systemd starts it at login. The package is purged afterwards.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../tests/plugin/jack_test_session.sh"
source "$here/../tests/install/pipewire_session.sh"
deb="$(realpath "${1:-$(ls "$here"/../build/tavlin_*.deb | head -1)}")"
dpkg-query -W -f='${Status}' tavlin 2>/dev/null | grep -q "ok installed" && fail "tavlin is installed already"
begin_session
trap 'cleanup; apt-get purge -y -q tavlin >/dev/null 2>&1 || true' EXIT
export HOME="$work/home" XDG_STATE_HOME="$work/state"
export TAVLIN_LINK_SOCKET="$work/run/link.sock" TAVLIN_LINK_SHARED_DATA="/tavlin_install_time.$$"
mkdir -p "$HOME"
start_private_pipewire
sleep 1

now_ms() { date +%s%3N; }
start=$(now_ms)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/apt.log" 2>&1 || fail "apt install failed"
installed=$(now_ms)
exec_start="$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/user/sonovane-link.service)"
"$exec_start" >"$work/sonovane-link.log" 2>&1 &
pids+=($!)
wait_for_sonovane_link 300 || fail "no Sonovane Link"
published=$(now_ms)

echo "package:        $(stat -c %s "$deb") bytes ($(basename "$deb"))"
echo "installed size: $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "apt install:    $((installed - start)) ms"
echo "daemon start:   $((published - installed)) ms (ExecStart to \"Sonovane Link\" listed)"
echo "total:          $((published - start)) ms"
rm -f "/dev/shm/tavlin_install_time.$$"
