#!/usr/bin/env bash
# Builds Brelvo (installing what is missing when run as root) and starts it in the
# current directory, where it reads brelvo.ini. Arguments go to brelvo (e.g. --headless).
# Only the program is built, and only what building and running it needs is installed;
# the tests and what they need are ./test.sh's.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/prepare.sh" --run
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release -DBRELVO_TESTS=OFF >&2
exec "$top/build/src/brelvo" "$@"
