#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the Debian packages that the build, the tests, the demo and the
# benchmarks need, when they are missing. Safe to run again: it installs
# nothing that is already there. Runs apt-get through sudo when not root.
#
#   scripts/setup.sh          64-bit build, tests, demo
#   scripts/setup.sh --i386   also the 32-bit x86 form
#   scripts/setup.sh --clang  also clang with its libFuzzer runtime
#   scripts/setup.sh --format also clang-format (scripts/format.sh)
set -euo pipefail

want_i386=0 want_clang=0 want_format=0
for arg in "$@"; do
  case "$arg" in
    --i386) want_i386=1 ;;
    --clang) want_clang=1 ;;
    --format) want_format=1 ;;
    *) echo "setup.sh: unknown option \"$arg\": should be --i386, --clang or --format" >&2; exit 2 ;;
  esac
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

packages=(cmake g++ make pkg-config tcl tcl8.6 tcl8.6-dev nlohmann-json3-dev libgtest-dev
          libbenchmark-dev tcllib sigrok-cli valgrind tcl-thread)
if [ "$want_i386" -eq 1 ]; then
  packages+=(gcc-multilib g++-multilib tcl8.6-dev:i386)
fi
if [ "$want_clang" -eq 1 ]; then
  packages+=(clang libclang-rt-dev)
fi
if [ "$want_format" -eq 1 ]; then
  packages+=(clang-format)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$want_i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A package index that could not be refreshed (no network, a broken or
# unreachable source) would only lead to a confusing install failure, so it
# stops here. Error-Mode=any also counts a source that failed to download.
status=0
$SUDO apt-get update -qq -o APT::Update::Error-Mode=any || status=$?
if [ "$status" -ne 0 ]; then
  echo "setup: apt-get update failed (status $status): the package index could not be refreshed," >&2
  echo "setup: so ${missing[*]} cannot be installed. Check the network and the sources in" >&2
  echo "setup: /etc/apt/sources.list and /etc/apt/sources.list.d/, then run $0 again." >&2
  exit 1
fi
$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  echo "setup: apt-get install failed (status $status) for: ${missing[*]}" >&2
  exit 1
fi
