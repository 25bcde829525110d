#!/usr/bin/env bash
# Builds every form of the package and runs every test suite (ctest) in
# each: the GoogleTest and tcltest suites over the stand-in driver.
#
#   scripts/test.sh            all forms: x86-64, i386
#   scripts/test.sh x86_64     one form only (x86_64 | i386)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
forms=("$@")
[ "${#forms[@]}" -eq 0 ] && forms=(x86_64 i386)

need_i386=""
for f in "${forms[@]}"; do [ "$f" = i386 ] && need_i386="--i386"; done
"$top/scripts/setup.sh" $need_i386
jobs=$(nproc 2>/dev/null || echo 2)

run_form() {
  local form=$1 dir args=()
  case "$form" in
    x86_64) dir=build ;;
    i386)   dir=build-i386; args=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386.cmake") ;;
    *) echo "test.sh: unknown form \"$form\": should be x86_64 or i386" >&2; exit 2 ;;
  esac
  echo "== $form: build in $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $form: tests"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

for f in "${forms[@]}"; do run_form "$f"; done
echo "== all forms passed: ${forms[*]}"
