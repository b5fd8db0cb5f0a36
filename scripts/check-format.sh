#!/usr/bin/env bash
# Checks that every C++ file of the repository is laid out as .clang-format says, and
# names those that are not; and that no source file of the program or its libraries
# (src/ and platform/, less their tests, benchmarks and fuzz targets) is longer than
# 700 lines, since such a file is due to be split by concern. The layout depends on clang-format's version: this takes
# clang-format-14 (Debian 12's), or CLANG_FORMAT.
# Usage: scripts/check-format.sh [--fix]
#   --fix  lay the files out instead of checking them
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "check-format: $format is not installed" >&2; exit 2; }

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.h.in')
((${#files[@]})) || { echo "check-format: no C++ file found" >&2; exit 2; }

if [[ ${1:-} == --fix ]]; then
  "$format" -i "${files[@]}"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
status=0
long=()
for f in "${files[@]}"; do
  [[ $f =~ ^(src|platform)/ && ! $f =~ /(tests|bench|fuzz)/ ]] || continue
  lines=$(wc -l <"$f")
  ((lines <= 700)) || long+=("$f ($lines lines)")
done
if ((${#long[@]})); then
  echo "check-format: ${#long[@]} source files are longer than 700 lines:" >&2
  printf '  %s\n' "${long[@]}" >&2
  status=1
fi
if ((${#unformatted[@]})); then
  echo "check-format: ${#unformatted[@]} of ${#files[@]} files are not laid out as .clang-format says:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Lay them out with: scripts/check-format.sh --fix" >&2
  exit 1
fi
((status == 0)) || exit 1
echo "check-format: ${#files[@]} files laid out as .clang-format says, none too long"
