#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs scripts/setup.sh against stand-ins for dpkg-query, dpkg, apt-get and
# sudo that report every package missing: a failing package-index update
# must stop the script with a clear message before any install is tried,
# and a working one must lead to one install of the missing packages.
#   setup_test.sh SETUP_SCRIPT
set -euo pipefail
setup=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT

cat >"$stubs/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
cat >"$stubs/dpkg" <<'SH'
#!/bin/sh
exit 0
SH
cat >"$stubs/sudo" <<'SH'
#!/bin/sh
exec "$@"
SH
# apt-get records its sub-command; "update" exits with $UPDATE_STATUS.
cat >"$stubs/apt-get" <<'SH'
#!/bin/sh
for word in "$@"; do
  case "$word" in
    update) echo update >>"$APT_LOG"; echo "E: Failed to fetch http://deb.example/dists/x/InRelease" >&2
            exit "$UPDATE_STATUS" ;;
    install) echo install >>"$APT_LOG"; exit 0 ;;
  esac
done
SH
chmod +x "$stubs"/*

fail() { echo "setup_test: $*" >&2; exit 1; }

# Runs the script with the stand-ins first on PATH; sets status, err, calls.
run() {
  : >"$stubs/log"
  status=0
  err=$(PATH="$stubs:$PATH" APT_LOG="$stubs/log" UPDATE_STATUS=$1 "$setup" 2>&1 >/dev/null) || status=$?
  calls=$(tr '\n' ' ' <"$stubs/log")
}

run 100
[ "$status" -eq 1 ] || fail "failing update: exit status $status, expected 1"
[ "$calls" = "update " ] || fail "failing update: apt-get calls \"$calls\", expected only the update"
case "$err" in
  *"apt-get update failed (status 100)"*"cannot be installed"*) ;;
  *) fail "failing update: no clear message in: $err" ;;
esac

run 0
[ "$status" -eq 0 ] || fail "working update: exit status $status: $err"
[ "$calls" = "update install " ] || fail "working update: apt-get calls \"$calls\""
echo "setup_test: ok"
