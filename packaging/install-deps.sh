#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs, with apt-get, the Debian packages that the packaging checks need
# and that are not installed yet: the native and ARM cross compilers (C and
# C++), CMake and Ninja, pkg-config, qemu user emulation, the manual page
# tools, and what builds and checks the Debian packages of debian/
# (debhelper, which brings dpkg's development tools, and lintian).  Does
# nothing when everything is there.  Run as root.
#
#   packaging/install-deps.sh
set -eu

packages=(
  cmake
  ninja-build
  gcc           # cc: the C agent against the installed library
  g++
  binutils
  libgtest-dev
  libgmock-dev  # the test build's GoogleTest, a build dependency of debian/
  pkg-config    # the agent's flags from the installed kvstore.pc
  gcc-aarch64-linux-gnu
  g++-aarch64-linux-gnu
  gcc-arm-linux-gnueabihf
  g++-arm-linux-gnueabihf
  qemu-user-static
  man-db
  groff-base
  bsdextrautils
  gzip
  dpkg-dev
  build-essential # dpkg-buildpackage asks for it
  debhelper     # dpkg-buildpackage of debian/ (compat 13)
  lintian       # the packages checked against the policy
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  # A package whose triggers are still to run (man-db while dpkg works) is
  # installed all the same.
  case $status in
    installed | triggers-pending | triggers-awaited) ;;
    *) missing+=("$p") ;;
  esac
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
