#!/usr/bin/env bash
# installed_tree_test.sh ROOT PREFIX LV2_URI PLUGIN_HOST_TESTS
# Checks an installed tree, ROOT/PREFIX (a DESTDIR staging folder or an unpacked package), and
# runs each program from there, never from the build tree: every piece in its place and the
# desktop files valid; tavlin-render renders its demo; sonovane-link, started by the user
# unit's ExecStart line on a private PipeWire session, publishes "Sonovane Link"; lv2info and
# JUCE's hosting load the installed bundles; tavlin-standalone shows its installed pages on a
# private Xvfb. Everything started here is stopped here, by PID.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../plugin/jack_test_session.sh"
source "$here/pipewire_session.sh"
begin_session
root="$(realpath "$1")"
prefix="$2"
uri="$3"
host_tests="$4"
top="$root$prefix"
app_id=com.kelvadorine.Sonovane
vst3="$top/lib/vst3/Kelvadorine Sonovane.vst3"
lv2="$top/lib/lv2/Kelvadorine Sonovane.lv2"
shm="tavlin_install_test.$$"
trap 'cleanup; rm -f "/dev/shm/$shm"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
export TAVLIN_LINK_SOCKET="$work/run/link.sock" TAVLIN_LINK_SHARED_DATA="/$shm"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DISPLAY DBUS_SESSION_BUS_ADDRESS

echo "== every piece in its place under $top"
for program in tavlin-render tavlin-standalone sonovane-link; do
  [[ -x "$top/bin/$program" ]] || fail "bin/$program is missing or not executable"
  zcat "$top/share/man/man1/$program.1.gz" | grep -q '^\.TH' || fail "no manual page for $program"
done
for size in 16 24 32 48 64 128 256; do
  [[ -s "$top/share/icons/hicolor/${size}x${size}/apps/$app_id.png" ]] || fail "no ${size}x${size} icon"
done
for file in lib/tavlin/libtavlin_driver.so "$vst3/Contents/x86_64-linux/Kelvadorine Sonovane.so" \
    "$vst3/Contents/x86_64-linux/tavlin_editor_helper" "$vst3/Contents/x86_64-linux/html/main.html" \
    "$lv2/manifest.ttl" "$lv2/libKelvadorine Sonovane.so" "$lv2/tavlin_editor_helper" "$lv2/html/main.html" \
    share/tavlin/html/standalone.html share/tavlin/html/settings.html share/tavlin/html/common.js \
    lib/systemd/user/sonovane-link.service "share/applications/$app_id.desktop" \
    "share/icons/hicolor/scalable/apps/$app_id.svg" "share/metainfo/$app_id.metainfo.xml" share/doc/tavlin/copyright; do
  [[ "$file" == /* ]] || file="$top/$file"
  [[ -f "$file" ]] || fail "${file#"$root"} is missing"
done
desktop-file-validate "$top/share/applications/$app_id.desktop" || fail "desktop-file-validate refused the menu entry"
appstreamcli validate --no-net "$top/share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" 2>&1 \
  || fail "appstreamcli refused the metainfo: $(cat "$work/appstream.log")"

echo "== tavlin-render renders its demo into the current folder"
(cd "$work" && "$top/bin/tavlin-render" >"$work/render.log" 2>&1) || fail "tavlin-render failed"
[[ -s "$work/tavlin-demo/channel-walk-binaural.wav" ]] || fail "no demo rendering in $work/tavlin-demo"

echo "== sonovane-link --help"
"$top/bin/sonovane-link" --help >"$work/help.txt" || fail "sonovane-link --help failed"
grep -q '"Sonovane Link"' "$work/help.txt" || fail "sonovane-link --help does not name the device"

echo "== the user unit's ExecStart publishes \"Sonovane Link\" on a private PipeWire session"
exec_start="$(sed -n 's/^ExecStart=//p' "$top/lib/systemd/user/sonovane-link.service")"
[[ "$exec_start" == "$prefix/bin/sonovane-link" ]] || fail "the unit starts \"$exec_start\", not $prefix/bin/sonovane-link"
start_private_pipewire
"$root$exec_start" >"$work/sonovane-link.log" 2>&1 &
link=$!
pids+=($link)
wait_for_sonovane_link 150 || fail "no node \"Sonovane Link\" after 15 s"
grep -qF "$top/lib/tavlin/libtavlin_driver.so" "/proc/$link/maps" || fail "sonovane-link did not load the installed driver"

echo "== lv2info and JUCE's hosting load the installed bundles"
LV2_PATH="$top/lib/lv2" lv2info "$uri" >"$work/lv2info.log" 2>&1 || fail "lv2info does not know $uri"
grep "Bundle:" "$work/lv2info.log" | grep -qF "file://$top/lib/lv2/" || fail "lv2info found the plug-in elsewhere"
(($(grep -c 'lv2core#AudioPort' "$work/lv2info.log") >= 4)) || fail "lv2info lists no audio ports"
TAVLIN_TEST_VST3_BUNDLE="$vst3" TAVLIN_TEST_LV2_BUNDLE="$lv2" "$host_tests" \
  --gtest_filter='*ShowsExactlyTheTwentySevenParameters*:*RendersA714BedChannelByChannel*' >"$work/host.log" 2>&1 \
  || fail "JUCE's hosting did not load the installed bundles"
grep -q '^\[  PASSED  \] 4 tests' "$work/host.log" || fail "JUCE's hosting ran other tests than the four chosen"

echo "== tavlin-standalone shows its installed pages"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 100 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
TAVLIN_AUDIO_BACKEND=sim TAVLIN_TEST_HOOK_SOCKET="$work/hook" "$top/bin/tavlin-standalone" >"$work/app.log" 2>&1 &
app=$!
pids+=($app)
page_url() { python3 "$here/../app_window/hook_client.py" "$work/hook" standalone.html "return location.href;"; }
wait_for 300 sh -c "$(declare -f page_url); here='$here' work='$work'; page_url | grep -q '\"ok\": true'" \
  || fail "the application's page did not open"
url="$(page_url)"
[[ "$url" == *"\"file://$top/share/tavlin/html/standalone.html\""* ]] || fail "the page came from elsewhere: $url"
# One instance per session bus: a second one would hand over to this one.
stop_process "$app"

echo "== with Sonovane Link chosen but not running, the application names the installed unit"
# One file per run: each run saves its settings, without the absent device, on the way out.
for run in headless window; do
  echo '{"input_device": {"device_name": "Sonovane Link", "device_uid": "sonovane-link"}}' >"$work/link-$run.json"
done
TAVLIN_AUDIO_BACKEND=sim timeout -s INT 3 "$top/bin/tavlin-standalone" --headless --settings "$work/link-headless.json" \
  >/dev/null 2>"$work/headless.err" || true
grep -q 'Start it with "systemctl --user start sonovane-link"' "$work/headless.err" \
  || fail "no advice to start the user unit: $(cat "$work/headless.err")"
TAVLIN_AUDIO_BACKEND=sim "$top/bin/tavlin-standalone" --settings "$work/link-window.json" >"$work/app-link.log" 2>&1 &
pids+=($!)
wait_for 300 sh -c 'xwininfo -root -tree | grep -q "\"Sonovane Link is not running\""' \
  || fail "the window did not warn that Sonovane Link is not running: $(xwininfo -root -tree | grep -i sonovane)"
echo "installed tree under $top: all checks passed"
