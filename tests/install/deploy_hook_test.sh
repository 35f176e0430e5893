#!/usr/bin/env bash
# The certbot deploy hook restarts the service for the renewed lineage of
# the host it was built for, and for no other. systemctl is a recorder here.
# Usage: deploy_hook_test.sh HOOK   (HOOK configured for www.example.org)
set -euo pipefail
hook=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/systemctl" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/calls"
exit \${FAKE_SYSTEMCTL_STATUS:-0}
FAKE
chmod +x "$work/bin/systemctl"
failures=0

# check NAME EXPECTED_CALLS EXPECTED_STATUS [VAR=VALUE...]: runs the hook
# with the given environment and compares what it asked of systemctl.
check() {
  local name=$1 want=$2 want_status=$3
  shift 3
  rm -f "$work/calls"
  local status=0
  env -u RENEWED_LINEAGE PATH="$work/bin:$PATH" "$@" "$hook" >/dev/null 2>&1 || status=$?
  local got=""
  [ -f "$work/calls" ] && got=$(cat "$work/calls")
  if [ "$got" != "$want" ] || [ "$status" != "$want_status" ]; then
    echo "FAIL $name: systemctl '$got' (want '$want'), status $status (want $want_status)"
    failures=$((failures + 1))
  fi
}

restart="try-restart lantrel.service"
check "own lineage" "$restart" 0 RENEWED_LINEAGE=/etc/letsencrypt/live/www.example.org
check "own lineage, other config dir" "$restart" 0 RENEWED_LINEAGE=/srv/le/live/www.example.org
check "other host" "" 0 RENEWED_LINEAGE=/etc/letsencrypt/live/mail.example.org
check "parent domain" "" 0 RENEWED_LINEAGE=/etc/letsencrypt/live/example.org
check "suffixed lineage" "" 0 RENEWED_LINEAGE=/etc/letsencrypt/live/www.example.org-0001
check "host as a suffix" "" 0 RENEWED_LINEAGE=/etc/letsencrypt/live/xwww.example.org
check "no lineage" "" 0
check "empty lineage" "" 0 RENEWED_LINEAGE=
check "restart fails" "$restart" 5 FAKE_SYSTEMCTL_STATUS=5 RENEWED_LINEAGE=/etc/letsencrypt/live/www.example.org

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
