# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM, hard-float ABI (Debian armhf) with Debian's cross compilers
# (packages gcc-arm-linux-gnueabihf and g++-arm-linux-gnueabihf).
#
#   cmake -G Ninja -B build-arm -DBUILD_TESTING=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
#
# KVSTORE_CROSS_PREFIX selects another compiler prefix (for example a full
# path into a vendor toolchain); KVSTORE_CROSS_SYSROOT the root of the
# target's libraries.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KVSTORE_CROSS_TRIPLE arm-linux-gnueabihf)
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
find_program(KVSTORE_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KVSTORE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KVSTORE_QEMU_ARM};-L;${KVSTORE_CROSS_SYSROOT}")
endif()
