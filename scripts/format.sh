#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Formats the C and C++ sources with clang-format and the project's
# .clang-format, or checks that they are formatted.
#
#   scripts/format.sh                 reformat every source file in place
#   scripts/format.sh --check         change nothing: list the files whose
#                                     layout differs (with the number of lines
#                                     that would change); exit 1 if any does
#   scripts/format.sh [--check] FILE...   only these files
#
# The sources are the *.c, *.cpp and *.h files that git tracks (outside a
# git checkout: those under the top folder, build folders left out).
# CLANG_FORMAT names the program (default: clang-format, then
# clang-format-14); scripts/setup.sh --format installs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

check=0
files=()
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -*) echo "format.sh: unknown option \"$arg\": should be --check" >&2; exit 2 ;;
    *) files+=("$arg") ;;
  esac
done

tool=${CLANG_FORMAT:-}
if [ -z "$tool" ]; then
  tool=$(command -v clang-format || command -v clang-format-14 || true)
fi
if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
  echo "format.sh: clang-format not found: install it with scripts/setup.sh --format, or set CLANG_FORMAT" >&2
  exit 2
fi

if [ "${#files[@]}" -eq 0 ]; then
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
  else
    mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
                           -print | sed 's|^\./||' | sort)
  fi
fi

if [ "$check" -eq 0 ]; then
  [ "${#files[@]}" -eq 0 ] || "$tool" -i --style=file "${files[@]}"
  exit 0
fi

differing=0 lines=0
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "format.sh: no file \"$f\"" >&2; exit 2; }
  n=$("$tool" --style=file "$f" | diff -- "$f" - | grep -c '^[<>]' || true)
  if [ "$n" -gt 0 ]; then
    echo "$f: $n lines would change"
    differing=$((differing + 1)) lines=$((lines + n))
  fi
done
if [ "$differing" -gt 0 ]; then
  echo "format.sh: $differing of ${#files[@]} files differ from .clang-format ($lines lines);" \
       "scripts/format.sh FILE... reformats them" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted as .clang-format says"
