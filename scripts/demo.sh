#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The main job on the emulator: installs what is missing, builds only what
# the demo runs (the package, the stand-in driver and its control package
# d2xxsim; the flash programmer is a Tcl script) in build/, then runs the
# flash demo (examples/demo.tcl) on the stand-in driver's default flash.
# The demo identifies the chip, writes a generated 256 KiB image, reads it
# back, verifies it and prints the throughput; its files and the waveform
# of the identification land in build/demo/ (identify.vcd).
#
#   scripts/demo.sh ?-size BYTES?
#   DEMO_BUILD_DIR=dir scripts/demo.sh      build in another folder
#
# The tests and benchmarks are not built: build/ keeps its options, and
# "cmake --build build" builds them when wanted.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)
build=${DEMO_BUILD_DIR:-build}

echo "demo: building the package and the emulator in $build" >&2
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target velkorin d2xx_sim d2xxsim_tcl >/dev/null

build=$(cd "$build" && pwd)
mkdir -p "$build/demo"
export LD_LIBRARY_PATH="$build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export TCLLIBPATH="$build/lib $build/sim"
unset D2XXSIM_CONFIG D2XXSIM_VCD D2XXSIM_TRACE
tclsh=$(command -v tclsh8.6 || command -v tclsh)
exec "$tclsh" "$top/examples/demo.tcl" -dir "$build/demo" "$@"
