#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks the package's linkage: it needs no Tcl library (stubs only), and it
# exports exactly the documented names listed in tcl/exports.map, unmangled.
#   symbols_test.sh PACKAGE_SO EXPORTS_MAP
set -euo pipefail
so=$1 map=$2
fail=0

if readelf -d "$so" | grep NEEDED | grep -i tcl; then
  echo "symbols_test: the package links a Tcl library" >&2; fail=1
fi

expected=$(sed -n '/global:/,/local:/p' "$map" | grep -v -E 'global:|local:' \
           | tr ';' '\n' | tr -d ' \t' | grep -v '^$' | sort)
actual=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v -E '^(_init|_fini)$' | sed 's/@.*//' | sort -u)

if [ "$expected" != "$actual" ]; then
  echo "symbols_test: exported symbols differ from $map:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail=1
fi
if grep -q '^_Z' <<<"$actual"; then
  echo "symbols_test: mangled names are exported" >&2; fail=1
fi
[ "$fail" -eq 0 ] && echo "symbols_test: ok ($(wc -l <<<"$actual") symbols)"
exit $fail
