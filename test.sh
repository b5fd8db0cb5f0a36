#!/usr/bin/env bash
# Builds Brelvo (installing what is missing when run as root) and runs the whole test
# suite three times: a plain build, under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer. Before that, the layout of the C++ files is checked, and the
# plain build's code by clang-tidy; any compiler warning fails a build.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/prepare.sh"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
# Qt is not built for the thread sanitizer: its own thread pool is left out of the checks.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$top/tests/tsan.supp"
jobs=$(nproc)

# The tests talk to 127.0.0.1 only. Where this user may, they run in a network namespace
# of their own, with nothing but a loopback device, so no test can reach another host.
run_isolated() {
  if unshare --net true 2>/dev/null && command -v ip >/dev/null; then
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}

status=0
# The layout of every C++ file (.clang-format).
echo "== format ==" >&2
"$top/scripts/check-format.sh" >&2 || status=1

# Every build treats warnings as errors, and the plain one is also checked by clang-tidy
# (.clang-tidy), from its compilation database.
for variant in plain address thread; do
  dir="$top/build-test-$variant"
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVO_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
  [[ $variant == plain ]] || opts+=("-DBRELVO_SANITIZE=$variant")
  echo "== $variant build ==" >&2
  "$top/scripts/build.sh" "$dir" "${opts[@]}" >&2
  if [[ $variant == plain ]]; then
    echo "== tidy ==" >&2
    "$top/scripts/check-tidy.sh" "$dir" "$jobs" >&2 || status=1
  fi
  echo "== $variant tests ==" >&2
  (cd "$dir" && run_isolated ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
done

# A short run of every fuzz target, with its seed corpus, where clang is installed
# (longer runs: fuzz/run.sh TARGET SECONDS).
if command -v clang++ >/dev/null; then
  echo "== fuzz ==" >&2
  BRELVO_WERROR=ON run_isolated "$top/fuzz/run.sh" all 20 || status=1
fi
exit $status
