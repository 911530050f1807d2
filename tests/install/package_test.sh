#!/usr/bin/env bash
# package_test.sh BUILD_DIR LV2_URI PLUGIN_HOST_TESTS
# The Debian package from the built tree: lintian finds no error in it; unpacked into a
# folder, it passes the installed-tree checks; installed by dpkg into a throw-away root, its
# maintainer script enables the user unit for every user; removed, nothing of it is left but
# the masked unit; purged, nothing at all.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../plugin/jack_test_session.sh"
begin_session
build="$(realpath "$1")"
uri="$2"
host_tests="$3"

echo "== cpack"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) \
  || fail "cpack failed"
deb="$(ls "$work"/pkg/tavlin_*.deb)"
dpkg-deb --info "$deb"

echo "== lintian"
# No error and, today, no warning; informational tags (hardening flags, .comment sections) are not counted.
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian.log" || fail "lintian found errors"

echo "== the unpacked package"
dpkg-deb -x "$deb" "$work/unpacked"
"$here/installed_tree_test.sh" "$work/unpacked" /usr "$uri" "$host_tests" || fail "the unpacked package failed its checks"

echo "== dpkg in a throw-away root"
dpkg_root="$work/dpkg-root"
mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/triggers"
touch "$dpkg_root/var/lib/dpkg/status" "$dpkg_root/var/lib/dpkg/available"
in_root() { dpkg --root="$dpkg_root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
in_root -i "$deb" >"$work/dpkg-install.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg-install.log")"
wants="$dpkg_root/etc/systemd/user/default.target.wants/sonovane-link.service"
[[ "$(readlink "$wants")" == /usr/lib/systemd/user/sonovane-link.service ]] \
  || fail "the user unit is not enabled for every user"
in_root -L tavlin >"$work/files"
in_root --remove tavlin >"$work/dpkg-remove.log" 2>&1 || fail "dpkg --remove failed: $(cat "$work/dpkg-remove.log")"
while IFS= read -r path; do
  [[ -f "$dpkg_root$path" || -L "$dpkg_root$path" ]] && fail "$path is left after removal"
done <"$work/files"
[[ "$(readlink "$dpkg_root/etc/systemd/user/sonovane-link.service")" == /dev/null ]] \
  || fail "the user unit is not masked after removal"
in_root --purge tavlin >"$work/dpkg-purge.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/dpkg-purge.log")"
left="$(cd "$dpkg_root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -type d | sort)"
[[ -z "$left" ]] || fail "left after purging: $left"
echo "package $(basename "$deb"): all checks passed"
