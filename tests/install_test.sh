#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that a fresh Tcl
# shell finds the package there through the standard search mechanism
# (TCLLIBPATH joins auto_path) and that it loads and answers.
#   install_test.sh BUILD_DIR TCLSH SIM_DIR
set -euo pipefail
build=$1 tclsh=$2 simdir=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
pkgdir="$prefix/lib/tcltk/velkorin1.0"
for f in "$pkgdir/libvelkorin1.0.so" "$pkgdir/pkgIndex.tcl"; do
  [ -f "$f" ] || { echo "install_test: missing $f" >&2; exit 1; }
done

out=$(env -u TCLLIBPATH TCLLIBPATH="$prefix/lib/tcltk" LD_LIBRARY_PATH="$simdir" "$tclsh" <<'TCL'
puts [package require velkorin]
puts [package ifneeded velkorin 1.0]
puts [velkorin getNumChannels]
puts [package require velkorin::spiflash]
TCL
)
echo "$out"
version=$(sed -n 1p <<<"$out")
from=$(sed -n 2p <<<"$out")
[ "$version" = "1.0" ] || { echo "install_test: package version \"$version\"" >&2; exit 1; }
case "$from" in
  *"$prefix"*) ;;
  *) echo "install_test: package not loaded from the install prefix: $from" >&2; exit 1 ;;
esac
tool=$(sed -n 4p <<<"$out")
[ "$tool" = "2.0" ] || { echo "install_test: velkorin::spiflash not found ($tool)" >&2; exit 1; }
[ -x "$prefix/bin/velkorin-spiflash" ] || { echo "install_test: no velkorin-spiflash program" >&2; exit 1; }
[ -f "$prefix/share/man/mann/velkorin.n" ] || { echo "install_test: no manual page" >&2; exit 1; }
echo "install_test: ok"
