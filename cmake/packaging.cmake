# SPDX-License-Identifier: MIT
# Debian binary packages, built by CPack from the install rules, one for
# each install component:
#
#   kvstore      (component "runtime") the tool and its kvput link, the
#                kvstore command (status, repair, defaults), the pages
#                of sections 5 and 8, the example configuration and the
#                shared library libkvstore.so.1;
#   kvstore-dev  (component "dev") the header, the static library, the link
#                libkvstore.so, kvstore.pc, the CMake package files, kvimage
#                and the pages of sections 1 and 3.
#
#   cmake -G Ninja -B build-deb -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
#         -DKVSTORE_COMPRESS_MANPAGES=ON
#   cmake --build build-deb
#   (cd build-deb && cpack -G DEB)
#
# Cross builds (CMAKE_TOOLCHAIN_FILE) get the Debian architecture of their
# target; KVSTORE_PACKAGE_ARCHITECTURE overrides it.

set(KVSTORE_PACKAGE_MAINTAINER "kvstore maintainers <kvstore@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(KVSTORE_PACKAGE_ARCHITECTURE ""
  CACHE STRING "Debian architecture of the package (empty: that of the target)")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kvstore")
set(CPACK_PACKAGE_VENDOR "kvstore")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KVSTORE_PACKAGE_MAINTAINER}")
# Each package's description starts with its own summary line; CPack would
# put CPACK_PACKAGE_DESCRIPTION_SUMMARY, when set, in front of both.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"read and edit the Corvane bootloader environment from Linux
The commands kvshow and kvput print and change the variables of the Corvane
bootloader environment from the running system.  The environment is kept in
a 131072-byte image protected by a CRC-32 on MTD flash (NOR, NAND or
DataFlash), in a UBI volume, on a block device or in a plain file, either
once or as a redundant pair of copies that is always written safely.
Variables may carry a type and an access rule.  The locations are named in
/etc/kvstore.config; an example comes with the documentation.
The command kvstore reports the health of each copy, repairs a pair that
runs on one copy and prints the default environment.
The shared library libkvstore gives programs the same access.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"Corvane bootloader environment: libkvstore development files and kvimage
The C header kvstore.h, the static library and the link to the shared one,
pkg-config's kvstore.pc and the CMake package (find_package(kvstore)) for
programs that read and change the bootloader environment through
libkvstore, with its manual page kvstore(3); and kvimage, which makes the
factory environment image from name=value lines on the build host.")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "kvstore")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "kvstore-dev")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KVSTORE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# DEBIAN/shlibs for libkvstore.so.1 (programs built against it depend on
# kvstore), and ldconfig run on installation and removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The development files are those of exactly this runtime package.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "kvstore (= ${CPACK_PACKAGE_VERSION})")

# The Debian architecture of the target.  A native build leaves it to CPack,
# which asks dpkg; a cross build maps the compiler's multiarch triple.
set(_kvstore_deb_arch "${KVSTORE_PACKAGE_ARCHITECTURE}")
if(NOT _kvstore_deb_arch AND CMAKE_CROSSCOMPILING)
  set(_kvstore_triple "${CMAKE_LIBRARY_ARCHITECTURE}")
  if(NOT _kvstore_triple)
    set(_kvstore_triple "${CMAKE_CXX_COMPILER_TARGET}")
  endif()
  if(_kvstore_triple MATCHES "^aarch64")
    set(_kvstore_deb_arch "arm64")
  elseif(_kvstore_triple MATCHES "^arm.*gnueabihf$")
    set(_kvstore_deb_arch "armhf")
  elseif(_kvstore_triple MATCHES "^arm.*gnueabi$")
    set(_kvstore_deb_arch "armel")
  elseif(_kvstore_triple MATCHES "^x86_64")
    set(_kvstore_deb_arch "amd64")
  elseif(_kvstore_triple MATCHES "^i[3-6]86")
    set(_kvstore_deb_arch "i386")
  elseif(_kvstore_triple MATCHES "^riscv64")
    set(_kvstore_deb_arch "riscv64")
  elseif(_kvstore_triple MATCHES "^powerpc64le")
    set(_kvstore_deb_arch "ppc64el")
  elseif(_kvstore_triple MATCHES "^mips64el")
    set(_kvstore_deb_arch "mips64el")
  elseif(_kvstore_triple MATCHES "^mipsel")
    set(_kvstore_deb_arch "mipsel")
  else()
    message(WARNING "No Debian architecture known for '${_kvstore_triple}'; "
      "set KVSTORE_PACKAGE_ARCHITECTURE to build a package")
  endif()
endif()
if(_kvstore_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_kvstore_deb_arch}")
endif()

# The tool and the shared library need nothing but the C library.  Natively
# dpkg-shlibdeps works out the exact dependency; a cross build, whose target
# libraries dpkg does not know, states it.  kvstore-dev gets the C library
# through kvstore.
find_program(KVSTORE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT CMAKE_CROSSCOMPILING AND KVSTORE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)

include(CPack)
