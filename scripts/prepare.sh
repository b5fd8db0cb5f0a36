#!/usr/bin/env bash
# Makes sure this machine has what Brelvo needs. Missing Debian packages are installed
# when run as root; otherwise they are listed and the script fails.
# Usage: scripts/prepare.sh [--run] [extra packages...]
#   --run  only what building and running the program needs (./run.sh); without it,
#          also everything the tests, the fuzz runs and the package test use
set -euo pipefail

# Building and running the program: the compiler and build tools, Qt (with its SVG
# module, which draws the window icon), and the fonts the window is drawn in (its
# design names Arial, which Liberation Sans stands in for).
run_packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev fonts-liberation
              fonts-dejavu-core)

# The tests. libgtest-dev: GoogleTest. qstat: a real server-list query tool. iproute2:
# the tests' private network namespaces. dosbox: a real DOSBox player and IPXNET server
# for the IPX tests. xvfb: a virtual X server, for the test of a start with a display,
# and x11-utils to read the window's title and icon there.
# clang, libclang-rt-14-dev: the fuzz targets. quakespasm, darkplaces-server: real game
# servers, and fteqcc to build their game code, for the game-server tests. The
# package test: dpkg-dev and file (what scripts/package.sh needs), lintian,
# desktop-file-utils for the desktop entry, man-db to render the manual page, systemd
# for systemd-analyze on the unit. clang-format-14 and clang-tidy-14: the checks of the
# code's layout and of the code (scripts/check-format.sh, scripts/check-tidy.sh), in the
# versions whose findings the configuration files are made for. nftables and util-linux
# (nsenter): the network namespaces of the tests of source addresses and of the
# transparent mode, which mark the server's replies as a transparent proxy's set-up does.
test_packages=(libgtest-dev qstat iproute2 nftables util-linux dosbox xvfb x11-utils clang libclang-rt-14-dev
               quakespasm darkplaces-server fteqcc dpkg-dev file lintian desktop-file-utils
               man-db systemd clang-format-14 clang-tidy-14)

packages=("${run_packages[@]}")
if [[ "${1:-}" == "--run" ]]; then
  shift
else
  packages+=("${test_packages[@]}")
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Brelvo needs these Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
