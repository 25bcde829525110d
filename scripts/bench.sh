#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Measures what the Tcl commands, the SPI library and the device layer cost
# on top of the stand-in driver, and prints one table (Markdown) with the
# goals marked PASS or MISS. Installs what is missing, builds in build/
# (RelWithDebInfo) and runs everything in a few minutes.
#
#   scripts/bench.sh              build in build/, run, print the table
#   BENCH_BUILD_DIR=dir BENCH_BUILD_TYPE=Release scripts/bench.sh
#
# The table is also kept in <build>/bench-results/table.md, next to the raw
# JSON of both halves; the batch table (bench_batch.tcl) follows it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${BENCH_BUILD_DIR:-build}
type=${BENCH_BUILD_TYPE:-RelWithDebInfo}
case "$type" in
  RelWithDebInfo|Release) ;;
  *) echo "bench.sh: build type \"$type\": should be RelWithDebInfo or Release" >&2; exit 2 ;;
esac

"$top/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)

echo "bench: building in $build ($type)" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="$type" -DVELKORIN_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target velkorin d2xx_sim bench_spi bench_batch benchbase >/dev/null

build=$(cd "$build" && pwd)
results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"

# The stand-in driver and the package from this build; no trace, no
# waveform, and the benchmarks bring their own device list.
unset D2XXSIM_TRACE D2XXSIM_VCD D2XXSIM_CONFIG
export LD_LIBRARY_PATH="$build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export TCLLIBPATH="$build/lib $build/sim"

echo "bench: C layers (Google Benchmark)" >&2
"$build/bench/bench_spi" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results/spi.json" --benchmark_out_format=json >"$results/spi.log" 2>&1

echo "bench: emulator with a waveform" >&2
D2XXSIM_VCD="$results/wave.vcd" "$build/bench/bench_spi" --waveform \
  --benchmark_out="$results/wave.json" --benchmark_out_format=json >"$results/wave.log" 2>&1
vcd_bytes=$(stat -c %s "$results/wave.vcd" 2>/dev/null || echo 0)
rm -f "$results/wave.vcd"

echo "bench: Tcl commands" >&2
tclsh8.6 "$top/bench/bench_tcl.tcl" "$results/tcl.json" "$build/bench/libbenchbase.so" \
  >"$results/tcl.log" 2>&1

python3 "$top/bench/report.py" --spi "$results/spi.json" --wave "$results/wave.json" \
  --tcl "$results/tcl.json" --vcd-bytes "$vcd_bytes" --build-type "$type" | tee "$results/table.md"

echo "bench: batches on the modeled clock" >&2
{ echo; echo "Batches, on the emulator's modeled clock:"; echo
  tclsh8.6 "$top/bench/bench_batch.tcl" "$build/bench/bench_batch"; } | tee -a "$results/table.md"
