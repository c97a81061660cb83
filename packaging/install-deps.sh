#!/bin/bash
# Installs, with apt-get, the Debian packages that the packaging checks need
# and that are not installed yet: the native and ARM cross compilers, CMake
# and Ninja, qemu user emulation, the manual page tools and dpkg's
# development tools.  Does nothing when everything is there.  Run as root.
#
#   packaging/install-deps.sh
set -eu

packages=(
  cmake
  ninja-build
  g++
  binutils
  libgtest-dev
  g++-aarch64-linux-gnu
  g++-arm-linux-gnueabihf
  qemu-user-static
  man-db
  groff-base
  bsdextrautils
  gzip
  dpkg-dev
  file          # CPack's Debian generator calls it
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${missing[*]}; run as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
