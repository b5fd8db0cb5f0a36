#!/usr/bin/env bash
# Builds Brelvo's Debian package: the program alone, in Release with the compiler and
# linker flags Debian builds its packages with, installed as a Debian package lays it out
# and packed by CPack, its dependencies worked out by dpkg-shlibdeps. Installs what is
# missing for that when run as root. Prints the package's path.
# Usage: scripts/package.sh [BUILD_DIR]   (default: build-package)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-package}
"$top/scripts/prepare.sh" --run dpkg-dev file

# Hardened as Debian's own packages are; run from the top of the tree, so that the
# source folder appears in the binary as '.', not as a path of this machine.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { (cd "$top" && dpkg-buildflags --get "$1"); }
"$top/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DBRELVO_TESTS=OFF -DBRELVO_DEBIAN=ON \
  -DCMAKE_INSTALL_PREFIX=/usr "-DCMAKE_CXX_FLAGS=$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" >&2
rm -f "$dir"/brelvo_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/brelvo_*.deb
