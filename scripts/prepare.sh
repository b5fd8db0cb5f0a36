#!/usr/bin/env bash
# Makes sure this machine has what Brelvo needs to build and test. Missing Debian
# packages are installed when run as root; otherwise they are listed and the script fails.
# Usage: scripts/prepare.sh [extra packages...]
set -euo pipefail

# dosbox: a real DOSBox player and IPXNET server for the IPX tests. xvfb: a virtual X
# server, for the test of a start with a display. quakespasm, darkplaces-server: real
# game servers, and fteqcc to build their game code, for the game-server tests.
packages=(cmake ninja-build g++ pkg-config qt6-base-dev libgtest-dev fonts-liberation
          fonts-dejavu-core qstat iproute2 dosbox xvfb clang libclang-rt-14-dev
          quakespasm darkplaces-server fteqcc "$@")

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
