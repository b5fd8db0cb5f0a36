#!/usr/bin/env bash
# Builds Brelvo (installing what is missing when run as root) and starts it in the
# current directory, where it reads brelvo.ini. Arguments go to brelvo (e.g. --headless).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/prepare.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release >&2
exec "$top/build/src/brelvo" "$@"
