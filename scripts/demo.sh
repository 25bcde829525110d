#!/usr/bin/env bash
# The main job on the emulator: installs what is missing, builds everything
# in build/, then runs the flash demo (examples/demo.tcl) on the stand-in
# driver's default flash. The demo identifies the chip, writes a generated
# 256 KiB image, reads it back, verifies it and prints the throughput; its
# files and the waveform of the identification land in build/demo/
# (identify.vcd).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build >/dev/null
cmake --build build -j"$jobs"

mkdir -p "$top/build/demo"
export LD_LIBRARY_PATH="$top/build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export TCLLIBPATH="$top/build/lib $top/build/sim"
unset D2XXSIM_CONFIG D2XXSIM_VCD
tclsh=$(command -v tclsh8.6 || command -v tclsh)
exec "$tclsh" "$top/examples/demo.tcl" -dir "$top/build/demo" "$@"
