#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs velkorin from a build tree of its own (BUILD_DIR/install-test,
# configured like BUILD_DIR but without tests and benchmarks), so that the
# user's BUILD_DIR/install_manifest.txt stays as it is, into a temporary
# prefix, first the default installation and then the emulator component,
# and checks:
#   - the package, the flash programmer (program and package), the manual
#     pages and the licence are there; the default installation holds no
#     driver library at all;
#   - the emulator and d2xxsim land only in the private folder, with no
#     path of the build tree left in them;
#   - a fresh Tcl shell finds the installed packages through TCLLIBPATH,
#     loads the installed emulator through LD_LIBRARY_PATH and answers; the
#     installed flash programmer identifies the emulated flash;
#   - the C interface: the public headers (and no other) in
#     include/velkorin, the library once, in the libdir, with the package
#     folder's copy a link to it; velkorin.pc names the prefix of the
#     install, also when DESTDIR stages it elsewhere; a C program built
#     with `pkg-config --cflags --libs velkorin` runs on the installed
#     emulator, loading the library from the .pc's libdir;
#   - the install manifests of BUILD_DIR are untouched.
#   install_test.sh SOURCE_DIR BUILD_DIR TCLSH ?CMAKE_ARG ...?
# The C program is built with $VELKORIN_PROBE_CC (default cc) and the
# words of $VELKORIN_PROBE_FLAGS (the form's compile and link flags).
set -euo pipefail
src=$1 build=$2 tclsh=$3
shift 3
tree="$build/install-test"
simrel=lib/velkorin/sim
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "install_test: $*" >&2; exit 1; }

# A fingerprint of the user's manifests: content hash, or "absent".
manifests() {
  local f
  for f in "$build"/install_manifest*.txt; do
    [ -e "$f" ] && echo "$f $(cksum <"$f")"
  done
  return 0
}
before=$(manifests)

cmake -S "$src" -B "$tree" -DVELKORIN_TESTS=OFF -DVELKORIN_BENCH=OFF -DVELKORIN_FUZZ=OFF "$@" >/dev/null
cmake --build "$tree" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null

command -v pkg-config >/dev/null || fail "pkg-config not found (scripts/setup.sh installs it)"

# A staged install (DESTDIR) for another prefix: velkorin.pc names that
# prefix, not the staging folder, and the package folder's link resolves
# inside the stage. First, so that the tree's manifest is the real one's.
stage="$prefix/stage" staged=/opt/velkorin-staged
DESTDIR="$stage" cmake --install "$tree" --prefix "$staged" >/dev/null
stagedpc=$(find "$stage" -name velkorin.pc)
[ "$(wc -l <<<"$stagedpc")" = 1 ] && [ -n "$stagedpc" ] || fail "staged install: velkorin.pc found as \"$stagedpc\""
[ "$(PKG_CONFIG_PATH=${stagedpc%/*} pkg-config --variable=prefix velkorin)" = "$staged" ] ||
  fail "staged install: velkorin.pc has prefix \"$(grep '^prefix=' "$stagedpc")\", not $staged"
[ "$stage$staged/lib/tcltk/velkorin1.0/libvelkorin1.0.so" -ef "${stagedpc%/pkgconfig/*}/libvelkorin1.0.so" ] ||
  fail "staged install: the package folder's library is not the libdir's"
rm -rf "$stage"

cmake --install "$tree" --prefix "$prefix" >/dev/null
pkgdir="$prefix/lib/tcltk/velkorin1.0"
for f in "$pkgdir/libvelkorin1.0.so" "$pkgdir/pkgIndex.tcl" \
         "$prefix/lib/tcltk/velkorin_spiflash2.0/pkgIndex.tcl" \
         "$prefix/share/doc/velkorin/LICENSE"; do
  [ -f "$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/velkorin-spiflash" ] || fail "no velkorin-spiflash program"
for page in "$src"/doc/*.n "$src"/doc/*.1; do
  [ -e "$page" ] || continue
  section=${page##*.}
  [ -f "$prefix/share/man/man$section/$(basename "$page")" ] || fail "manual page $(basename "$page") not installed"
done
[ -z "$(find "$prefix" -name 'libftd2xx*' -o -name 'libd2xxsim*')" ] ||
  fail "the default installation holds the emulator: $(find "$prefix" -name 'lib*d2xx*')"

cmake --install "$tree" --prefix "$prefix" --component emulator >/dev/null
simdir="$prefix/$simrel"
for f in "$simdir/libftd2xx.so" "$simdir/libd2xxsim1.0.so" "$simdir/pkgIndex.tcl"; do
  [ -f "$f" ] || fail "emulator component: missing $f"
done
stray=$(find "$prefix" -name 'libftd2xx*' ! -path "$simdir/*")
[ -z "$stray" ] || fail "a driver library outside $simrel: $stray"
if command -v readelf >/dev/null; then
  for f in "$simdir"/*.so "$pkgdir"/*.so "$prefix"/lib*/libvelkorin*.so; do
    ! readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$tree" || fail "$f keeps a build-tree path"
  done
fi

out=$(cd "$prefix" && env -u D2XXSIM_CONFIG -u D2XXSIM_TRACE -u D2XXSIM_VCD \
      TCLLIBPATH="$prefix/lib/tcltk $simdir" LD_LIBRARY_PATH="$simdir" "$tclsh" <<'TCL'
puts [package require velkorin]
puts [package ifneeded velkorin 1.0]
puts [velkorin getNumChannels]
set maps [open /proc/self/maps]
puts [lsort -unique [regexp -all -inline {/\S*libftd2xx\S*} [read $maps]]]
close $maps
puts [package require velkorin::spiflash]
puts [package require d2xxsim]
puts [package ifneeded d2xxsim 1.0]
TCL
)
echo "$out"
line() { sed -n "$1p" <<<"$out"; }
[ "$(line 1)" = "1.0" ] || fail "package version \"$(line 1)\""
case "$(line 2)" in *"$pkgdir"*) ;; *) fail "package not loaded from the install prefix: $(line 2)" ;; esac
[ "$(line 3)" = "1" ] || fail "the installed emulator lists \"$(line 3)\" channels"
[ "$(line 4)" = "$simdir/libftd2xx.so" ] || fail "driver loaded from \"$(line 4)\", not the installed emulator"
[ "$(line 5)" = "2.0" ] || fail "velkorin::spiflash not found ($(line 5))"
[ "$(line 6)" = "1.0" ] || fail "d2xxsim not found ($(line 6))"
case "$(line 7)" in *"$simdir"*) ;; *) fail "d2xxsim not loaded from the install prefix: $(line 7)" ;; esac

id=$(cd "$prefix" && env -u D2XXSIM_CONFIG -u D2XXSIM_TRACE -u D2XXSIM_VCD \
     TCLLIBPATH="$prefix/lib/tcltk" LD_LIBRARY_PATH="$simdir" "$tclsh" "$prefix/bin/velkorin-spiflash" id 2>&1) ||
  fail "velkorin-spiflash id failed: $id"
case "$id" in *Winbond*) ;; *) fail "velkorin-spiflash id: $id" ;; esac

# The C interface.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./velkorin/d2xx.h ./velkorin/spi_batch.h ./velkorin/spi_master.h ./velkorin/velkorin_export.h " ] ||
  fail "installed headers: $headers"
pc=$(find "$prefix" -name velkorin.pc)
[ "$(wc -l <<<"$pc")" = 1 ] && [ -n "$pc" ] || fail "velkorin.pc found as \"$pc\""
export PKG_CONFIG_PATH=${pc%/*}
pcprefix=$(pkg-config --variable=prefix velkorin) libdir=$(pkg-config --variable=libdir velkorin)
[ "$pcprefix" = "$prefix" ] || fail "velkorin.pc has prefix \"$pcprefix\", not the install prefix $prefix"
[ "$libdir" = "${pc%/pkgconfig/*}" ] || fail "velkorin.pc's libdir \"$libdir\" is not the folder above it"
[ -f "$libdir/libvelkorin1.0.so" ] && [ ! -L "$libdir/libvelkorin1.0.so" ] ||
  fail "no library in the libdir $libdir"
[ -L "$pkgdir/libvelkorin1.0.so" ] && [ "$pkgdir/libvelkorin1.0.so" -ef "$libdir/libvelkorin1.0.so" ] ||
  fail "the package folder's library is not a link to $libdir/libvelkorin1.0.so"
copies=$(find "$prefix" -name 'libvelkorin1.0.so*' -type f ! -path "$libdir/*")
[ -z "$copies" ] || fail "a second copy of the library: $copies"

read -ra probeflags <<<"${VELKORIN_PROBE_FLAGS:-}"
read -ra pcflags <<<"$(pkg-config --cflags --libs velkorin)"
"${VELKORIN_PROBE_CC:-cc}" "${probeflags[@]}" -std=c11 -Wall -Wextra -Werror -pedantic \
  -o "$prefix/pkgconfig_probe" "$src/tests/helpers/pkgconfig_probe.c" "${pcflags[@]}" ||
  fail "the C program does not build with pkg-config's flags: ${pcflags[*]}"
out=$(cd "$prefix" && env -u D2XXSIM_CONFIG -u D2XXSIM_TRACE -u D2XXSIM_VCD \
      LD_LIBRARY_PATH="$simdir:$libdir" ./pkgconfig_probe 2>&1) || fail "the C program failed: $out"
echo "$out"
expected="channels 1
channel 0 type 8 serial SIM00001
jedec ef4017
batch ef4017
library $libdir/libvelkorin1.0.so
driver $simdir/libftd2xx.so"
[ "$out" = "$expected" ] || fail "the C program printed, against what was expected:
$(diff <(echo "$expected") <(echo "$out"))"

[ "$(manifests)" = "$before" ] || fail "the install manifests of $build changed"
grep -qF "$pkgdir/libvelkorin1.0.so" "$tree/install_manifest.txt" || fail "own tree's manifest lacks the package"
echo "install_test: ok"
