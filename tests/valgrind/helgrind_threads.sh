#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Runs the threads suite (tests/tcl/threads.test) under valgrind's helgrind:
# any data race or lock-order report outside the Tcl library and the Thread
# package fails it. Exits 77 (skipped) when valgrind or the Thread package
# is missing.
#
#   helgrind_threads.sh TCLSH SOURCE_DIR
set -eu
tclsh=$1
src=$2
if ! command -v valgrind >/dev/null 2>&1; then
  echo "helgrind_threads: valgrind not found; skipped"
  exit 77
fi
if ! echo 'exit [catch {package require Thread}]' | "$tclsh" >/dev/null 2>&1; then
  echo "helgrind_threads: the Thread package (tcl-thread) is missing; skipped"
  exit 77
fi
# A short run: the movers' minimum rounds are the work that matters here.
VELKORIN_THREAD_SECONDS=${VELKORIN_THREAD_SECONDS:-0.5}
export VELKORIN_THREAD_SECONDS
log=$(mktemp)
status=0
valgrind --tool=helgrind -q --error-exitcode=3 --suppressions="$src/tests/valgrind/helgrind.supp" \
  "$tclsh" "$src/tests/tcl/threads.test" >"$log" 2>&1 || status=$?
cat "$log"
# tcltest exits 0 even when a test failed: its summary says so.
if ! grep -q "Failed	0$" "$log"; then
  status=1
fi
rm -f "$log"
exit "$status"
