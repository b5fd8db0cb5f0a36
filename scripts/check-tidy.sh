#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, src/.clang-tidy and the folders' own) over
# the program's and the libraries' translation units: src/ and platform/, without their
# tests, benchmarks and fuzz targets. Any finding fails. The build tree must have been
# configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON (scripts/build.sh does) and built, so
# that generated headers exist.
# Usage: scripts/check-tidy.sh BUILD_DIR [JOBS]   (JOBS: default the number of cores)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:?usage: scripts/check-tidy.sh BUILD_DIR [JOBS]}" && pwd)
jobs=${2:-$(nproc)}
tidy=${CLANG_TIDY:-clang-tidy-14}
command -v "run-$tidy" >/dev/null || { echo "check-tidy: run-$tidy is not installed" >&2; exit 2; }
[[ -f $dir/compile_commands.json ]] ||
  { echo "check-tidy: $dir has no compile_commands.json" >&2; exit 2; }

# Which units: those of src/ and platform/ in the build's database, less tests/, bench/
# and fuzz/ folders.
units="^$top/(src|platform)/(?!(.*/)?(tests|bench|fuzz)/)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$SECONDS
status=0
"run-$tidy" -clang-tidy-binary "$tidy" -p "$dir" -j "$jobs" -quiet \
  -header-filter="^$top/(src|platform)/" "$units" >"$log" 2>&1 || status=1
count=$(grep -c "^$tidy " "$log" || true)
# The findings without the colours that run-clang-tidy asks for, nor its command lines
# and the counts of suppressed warnings.
sed -E 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -vE "^$tidy |^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing" >&2 || true
if ((count == 0)); then
  echo "check-tidy: no translation unit of src/ or platform/ in $dir/compile_commands.json" >&2
  exit 2
fi
if ((status != 0)); then
  echo "check-tidy: findings in $count translation units checked (above), $((SECONDS - start)) s" >&2
  exit 1
fi
echo "check-tidy: $count translation units of src/ and platform/ without findings ($((SECONDS - start)) s)"
