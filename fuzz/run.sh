#!/usr/bin/env bash
# Builds the fuzz targets in a clang build tree of their own and runs them, each with its
# seed corpus (fuzz/corpus/TARGET).
# Usage: fuzz/run.sh [TARGET|all] [SECONDS] [libFuzzer options...]
#   TARGET   datagram, server_port, settings, relay, or all (the default: all at once)
#   SECONDS  how long each target runs (default 20)
# The tree is BRELVO_FUZZ_BUILD (default: build-fuzz at the top of the repository). New
# inputs that the runs find are kept in its corpus/TARGET folder for the next run; an
# input that fails a target is left in its artifacts/ folder, with the log in logs/.
#
#        fuzz/run.sh coverage
# reports how much of the code under test each target's corpus (seeds and what earlier
# runs found) reaches: source coverage from a tree of its own (BRELVO_FUZZ_BUILD-cov),
# with llvm-cov and llvm-profdata (Debian package llvm-14).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
all=(datagram server_port settings relay)
which=${1:-all}
seconds=${2:-20}
shift $(($# < 2 ? $# : 2))
dir=${BRELVO_FUZZ_BUILD:-$top/build-fuzz}

if [[ $which == coverage ]]; then
  cov=$dir-cov
  if [[ ! -f $cov/build.ninja ]]; then
    cmake -S "$top" -B "$cov" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
      >/dev/null
  fi
  cmake --build "$cov" --target fuzz_targets >&2
  for t in "${all[@]}"; do
    rm -f "$cov/$t.profraw"
    LLVM_PROFILE_FILE=$cov/$t.profraw ASAN_OPTIONS=detect_leaks=0 "$cov/fuzz/fuzz_$t" -runs=0 \
      "$dir/corpus/$t" "$top/fuzz/corpus/$t" >"$cov/$t.log" 2>&1 || { cat "$cov/$t.log" >&2; exit 1; }
    llvm-profdata merge -o "$cov/$t.profdata" "$cov/$t.profraw"
    inputs=$(sed -nE 's/.*INFO: seed corpus: files: ([0-9]+).*/\1/p' "$cov/$t.log")
    report=(llvm-cov report "$cov/fuzz/fuzz_$t" -instr-profile="$cov/$t.profdata")
    case $t in
      datagram|server_port)
        [[ $t == datagram ]] && names='GameDatagram' || names='ServerPortFromText'
        [[ $t == datagram ]] && file=GameDatagram.cpp || file=ListenerRelay.cpp
        "${report[@]}" -show-functions "$top/src/$file" | c++filt | grep -E "^$names|^GameDatagram::$names" |
          awk -v t="$t" -v n="$inputs" '{ f = $1; sub(/\(.*/, "", f); printf "coverage %s (%s inputs): %s lines %s, branches %s\n", t, n, f, $(NF-3), $NF }' ;;
      settings|relay)
        [[ $t == settings ]] && files=(platform/inifiles/inifiles.cpp platform/inifiles/inifiles_check.cpp) ||
          files=(src/UdpThreadU.cpp src/ListenerRelay.cpp src/ConnectionRelay.cpp src/PeerAddress.cpp)
        for file in "${files[@]}"; do
          "${report[@]}" "$top/$file" | awk -v t="$t" -v f="$file" -v n="$inputs" \
            '$1 == "TOTAL" { printf "coverage %s (%s inputs): %s lines %s, branches %s\n", t, n, f, $10, $13 }'
        done ;;
    esac
  done
  exit 0
fi

if [[ $which == all ]]; then
  targets=("${all[@]}")
elif [[ " ${all[*]} " == *" $which "* ]]; then
  targets=("$which")
else
  echo "fuzz/run.sh: unknown target '$which' (one of: ${all[*]}, all, coverage)" >&2
  exit 2
fi

# BRELVO_WERROR=ON (as test.sh runs it): any compiler warning fails the build.
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVO_SANITIZE=address \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link "-DBRELVO_WERROR=${BRELVO_WERROR:-OFF}" >/dev/null
elif [[ -n ${BRELVO_WERROR:-} ]]; then
  cmake "$dir" "-DBRELVO_WERROR=$BRELVO_WERROR" >/dev/null
fi
cmake --build "$dir" --target fuzz_targets >&2

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp:print_suppressions=0}
mkdir -p "$dir/logs" "$dir/artifacts"

declare -A pids
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  options=(-max_total_time="$seconds" -timeout=60 -print_final_stats=1
           -artifact_prefix="$dir/artifacts/$t-")
  # The relay target keeps its relays from one input to the next: the per-input leak
  # check, which runs an input a second time, is left out; leaks are checked at exit.
  [[ $t == relay ]] && options+=(-detect_leaks=0)
  "$dir/fuzz/fuzz_$t" "${options[@]}" "$@" "$dir/corpus/$t" "$top/fuzz/corpus/$t" \
    >"$dir/logs/$t.log" 2>&1 &
  pids[$t]=$!
done

status=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    done_line=$(grep -E '^#[0-9]+' "$dir/logs/$t.log" | tail -n 1)
    runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$done_line")
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
    corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$done_line")
    echo "fuzz $t: ${runs:-?} runs in ${seconds} s, coverage ${cov:-?} edges, ${ft:-?} features, corpus ${corp:-?} inputs"
  else
    status=1
    echo "fuzz $t: FAILED (log: $dir/logs/$t.log)" >&2
    tail -n 40 "$dir/logs/$t.log" >&2
  fi
done
exit $status
