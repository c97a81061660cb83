# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM (Debian arm64) with Debian's cross compilers
# (packages gcc-aarch64-linux-gnu and g++-aarch64-linux-gnu).
#
#   cmake -G Ninja -B build-aarch64 -DBUILD_TESTING=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# KVSTORE_CROSS_PREFIX selects another compiler prefix (for example a full
# path into a vendor toolchain); KVSTORE_CROSS_SYSROOT the root of the
# target's libraries.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KVSTORE_CROSS_TRIPLE aarch64-linux-gnu)
if(NOT DEFINED KVSTORE_CROSS_PREFIX)
  set(KVSTORE_CROSS_PREFIX "${KVSTORE_CROSS_TRIPLE}-")
endif()
if(NOT DEFINED KVSTORE_CROSS_SYSROOT)
  set(KVSTORE_CROSS_SYSROOT "/usr/${KVSTORE_CROSS_TRIPLE}")
endif()
# Hand both on to the compiler checks, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KVSTORE_CROSS_PREFIX KVSTORE_CROSS_SYSROOT)

set(CMAKE_C_COMPILER "${KVSTORE_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${KVSTORE_CROSS_PREFIX}g++")

# Libraries and headers only from the target's tree; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${KVSTORE_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Run target programs (tests, if built) under qemu user emulation when it is
# installed.
find_program(KVSTORE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KVSTORE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KVSTORE_QEMU_AARCH64};-L;${KVSTORE_CROSS_SYSROOT}")
endif()
