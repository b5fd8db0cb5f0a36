#!/usr/bin/env bash
# Builds Brelvo and its benchmark (Release, in build-bench) and runs the benchmark, which
# prints one table of every relay and case; the table is also kept in
# build-bench/bench-results.txt.
#
# Usage: bench/run.sh [--quick] [brelvo_bench options...]
#        bench/run.sh --profile [brelvo_bench options...]
#   --quick    about a minute instead of about five
#   --profile  runs Brelvo under callgrind through one case (no table) and prints the
#              top entries of its connection relay's path
# socat is measured when installed (apt-get install socat); otherwise it is skipped.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-bench"

profile=0
if [[ "${1:-}" == "--profile" ]]; then
  profile=1
  shift
  "$top/scripts/prepare.sh" valgrind
else
  "$top/scripts/prepare.sh"
fi
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release >&2

bench=("$build/bench/brelvo_bench" --brelvo "$build/src/brelvo")

if ((profile)); then
  out="$build/callgrind.brelvo"
  rm -f "$out"
  "${bench[@]}" --profile "$out" "$@"
  echo "== Inclusive cost (instructions), the measured period only: $out"
  callgrind_annotate --inclusive=yes "$out" 2>/dev/null | sed -n '1,/^$/d;p' | head -n 45
  echo "== Self cost"
  callgrind_annotate "$out" 2>/dev/null | sed -n '1,/^$/d;p' | head -n 40
  exit 0
fi

"${bench[@]}" "$@" | tee "$build/bench-results.txt"
