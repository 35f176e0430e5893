#!/usr/bin/env bash
# Installs the build this test runs in into a staging directory, packages it
# with cpack, and checks that both hold the same files (binary, unit, deploy
# hook, docs), that the package depends on the libraries the binary links,
# that installing it starts nothing, and that systemd accepts the unit.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected="/etc/letsencrypt/renewal-hooks/deploy/lantrel
/usr/lib/systemd/system/lantrel.service
/usr/sbin/lantrel
/usr/share/doc/lantrel/DEPLOY.md
/usr/share/doc/lantrel/README.md"

# cmake --install into a staging directory, with the prefix a package uses.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null
staged=$(cd "$work/stage" && find . ! -type d | sed 's/^\.//' | sort)
[ "$staged" = "$expected" ] || fail "staged files differ:"$'\n'"$staged"
[ -x "$work/stage/usr/sbin/lantrel" ] || fail "binary not executable"
[ -x "$work/stage/etc/letsencrypt/renewal-hooks/deploy/lantrel" ] || fail "hook not executable"
grep -qx 'ExecStart=/usr/sbin/lantrel' "$work/stage/usr/lib/systemd/system/lantrel.service" ||
  fail "unit does not start /usr/sbin/lantrel"

# The same files in the package, with the install script's prefix being the
# package's own (no staging path leaks into the unit).
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(echo "$work"/pkg/*.deb)
[ -f "$deb" ] || fail "no .deb in $work/pkg"
packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's/^\.//' | sort)
[ "$packaged" = "$expected" ] || fail "packaged files differ:"$'\n'"$packaged"
dpkg-deb -x "$deb" "$work/root"
cmp -s "$work/root/usr/lib/systemd/system/lantrel.service" "$work/stage/usr/lib/systemd/system/lantrel.service" ||
  fail "packaged unit differs from the installed one"

depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for lib in libc6 libssl3 libstdc++6; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/letsencrypt/renewal-hooks/deploy/lantrel "$work/control/conffiles" || fail "hook is not a conffile"

# A first installation starts and enables nothing and says what to do next;
# systemctl is a recorder here.
mkdir "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/systemctl.calls" >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
message=$(PATH=$work/bin:$PATH "$work/control/postinst" configure)
if [ -f "$work/systemctl.calls" ] && grep -Eq 'start|enable' "$work/systemctl.calls"; then
  fail "postinst ran: $(cat "$work/systemctl.calls")"
fi
grep -q 'certbot certonly --standalone -d ' <<<"$message" || fail "postinst says nothing useful: $message"
grep -q 'systemctl enable --now lantrel' <<<"$message" || fail "postinst does not say how to start"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is missing; the unit was not verified"
  exit 0
fi
# verify resolves ExecStart= inside the unpacked package; the host's own
# units stand in for the targets the unit is ordered after.
cp -rn /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
out=$(systemd-analyze verify --root="$work/root" /usr/lib/systemd/system/lantrel.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains: $out"
security=$(systemd-analyze security --offline=yes --root="$work/root" /usr/lib/systemd/system/lantrel.service 2>&1) ||
  fail "systemd-analyze security: $security"
score=$(sed -n 's/.*Overall exposure level for lantrel.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$score" ] || fail "no exposure score in: $security"
echo "exposure score $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure score $score above 2.0:"$'\n'"$security"
echo PASS
