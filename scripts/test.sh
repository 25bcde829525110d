#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds every form of the package and runs every test suite (ctest) in
# each: the GoogleTest and tcltest suites over the stand-in driver.
#
#   scripts/test.sh            all forms: x86_64, i386, asan, fuzz
#   scripts/test.sh x86_64     one form only (x86_64 | i386 | asan | fuzz)
#
# Forms:
#   x86_64  build/       the 64-bit package and every suite
#   i386    build-i386/  the 32-bit x86 package and every suite
#   asan    build-asan/  built with AddressSanitizer and UndefinedBehavior-
#                        Sanitizer; every suite, the tcltest suite in a Tcl
#                        shell built with the sanitizers
#   fuzz    build-fuzz/  clang; the libFuzzer targets, each run for
#                        VELKORIN_FUZZ_SECONDS (default 60) from its seed
#                        corpus: fuzz_mpsse over the emulator's command
#                        processor, fuzz_spi over the SPI library's entry
#                        points (its sleeps return at once in this build;
#                        VELKORIN_FUZZ_SPI_SECONDS, when set, gives its time
#                        alone, 0 to replay its corpus only)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
forms=("$@")
[ "${#forms[@]}" -eq 0 ] && forms=(x86_64 i386 asan fuzz)

setup_args=()
for f in "${forms[@]}"; do
  case "$f" in i386) setup_args+=(--i386) ;; fuzz) setup_args+=(--clang) ;; esac
done
"$top/scripts/setup.sh" "${setup_args[@]}"
jobs=$(nproc 2>/dev/null || echo 2)

# Configures, builds and runs ctest in one build folder.
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $form: tests"
  # A test that hangs fails after its time limit instead of stalling the run.
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 1800
}

# Sanitizer settings for every process of the asan form: any report ends
# the process with a failure status.
sanitizer_env() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=1"
  export LSAN_OPTIONS="exitcode=1"
}

# Runs one fuzz target of build-fuzz/ for a bounded time from its seed
# corpus (and its dictionary, when it has one); new inputs go to a scratch
# folder, crashes to build-fuzz/. The sanitizer's quarantine of freed
# memory is bounded, so the run's memory stays that of the emulator. The
# fuzzers leave out the check for stack frames used after their function
# returned (every call's locals moved to a heap of fake frames, a fifth of
# the fuzzer's time); the asan form runs every suite with it.
fuzz_target() {
  local dir=$1 target=$2 corpus=$3 seconds=$4
  local dict=() work status=0 limit=(-max_total_time="$seconds")
  # 0 seconds: replay the seed corpus once, exploring nothing.
  [ "$seconds" -eq 0 ] && limit=(-runs=0)
  [ -f "$top/tests/fuzz/${target#fuzz_}.dict" ] && dict=(-dict="$top/tests/fuzz/${target#fuzz_}.dict")
  echo "== fuzz: $target for ${seconds}s"
  work=$(mktemp -d)
  (cd "$dir" && env -u D2XXSIM_CONFIG -u D2XXSIM_TRACE -u D2XXSIM_VCD \
     ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=16:detect_stack_use_after_return=0" \
     "./tests/fuzz/$target" "${limit[@]}" -timeout=10 -rss_limit_mb=512 \
       -max_len=2048 -len_control=0 -print_final_stats=1 -artifact_prefix="$top/$dir/$target-" \
       "${dict[@]}" "$work" "$top/tests/fuzz/$corpus") >"$dir/$target.log" 2>&1 || status=$?
  rm -rf "$work"
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb|Done )' \
    "$dir/$target.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$dir/$target.log" >&2
    echo "test.sh: the fuzzer $target failed (status $status); log in $dir/$target.log" >&2
    exit 1
  fi
}

# Builds the fuzz targets with clang and runs each for VELKORIN_FUZZ_SECONDS.
run_fuzz() {
  local dir=build-fuzz seconds=${VELKORIN_FUZZ_SECONDS:-60}
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELKORIN_FUZZ=ON -DVELKORIN_SANITIZE=ON -DVELKORIN_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target fuzz_mpsse fuzz_spi
  sanitizer_env
  fuzz_target "$dir" fuzz_mpsse corpus "$seconds"
  fuzz_target "$dir" fuzz_spi corpus_spi "${VELKORIN_FUZZ_SPI_SECONDS:-$seconds}"
}

run_form() {
  form=$1
  echo "== $form: build"
  case "$form" in
    x86_64) build_and_test build ;;
    i386)   build_and_test build-i386 -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386.cmake" ;;
    asan)   ( sanitizer_env; build_and_test build-asan -DVELKORIN_SANITIZE=ON -DVELKORIN_BENCH=OFF ) ;;
    fuzz)   ( run_fuzz ) ;;
    *) echo "test.sh: unknown form \"$form\": should be x86_64, i386, asan or fuzz" >&2; exit 2 ;;
  esac
}

for f in "${forms[@]}"; do run_form "$f"; done
echo "== all forms passed: ${forms[*]}"
