# SPDX-License-Identifier: MIT
# libkvstore: the store's own sources (the layers below) compiled once more,
# position independent and with every symbol hidden but the kvs_*
# functions of src/lib/kvstore.h.  It comes as a shared library
# (libkvstore.so.1) and a static one, and both need the C library alone.
#
# The static library is one object, linked together from the library's
# objects with the hidden symbols then made local: the store's internal
# names (fail, crc32, env_state, ...) never meet the names of the program
# that links it.

set(KVSTORE_LIB_SOURCES src/lib/kvstore.cc src/lib/format.cc)
foreach(_layer kvreport kvflags kvstorage kvcore)
  get_target_property(_sources ${_layer} SOURCES)
  list(APPEND KVSTORE_LIB_SOURCES ${_sources})
endforeach()

kvstore_include_root(kvstore_objects env flags storage report)
add_library(kvstore_objects OBJECT ${KVSTORE_LIB_SOURCES})
target_include_directories(kvstore_objects PRIVATE ${KVSTORE_ROOT} ${PROJECT_SOURCE_DIR}/src/lib)
target_compile_options(kvstore_objects PRIVATE -fno-exceptions -fno-rtti ${KVSTORE_NO_UNWIND})
set_target_properties(kvstore_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

set(KVSTORE_LIB_HEADER ${PROJECT_SOURCE_DIR}/src/lib/kvstore.h)
set(KVSTORE_LIB_MAP ${PROJECT_SOURCE_DIR}/src/lib/kvstore.map)

add_library(kvstore SHARED $<TARGET_OBJECTS:kvstore_objects>)
set_target_properties(kvstore PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINKER_LANGUAGE C
  PUBLIC_HEADER ${KVSTORE_LIB_HEADER}
  LINK_DEPENDS ${KVSTORE_LIB_MAP})
target_link_options(kvstore PRIVATE -Wl,--version-script=${KVSTORE_LIB_MAP} -Wl,--as-needed)
if(NOT KVSTORE_SANITIZED)
  target_link_options(kvstore PRIVATE -Wl,-z,defs -Wl,--gc-sections)
endif()
target_include_directories(kvstore INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/lib>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

set(_prelinked ${CMAKE_CURRENT_BINARY_DIR}/kvstore_static.o)
add_custom_command(OUTPUT ${_prelinked}
  COMMAND ${CMAKE_LINKER} -r --force-group-allocation -o ${_prelinked} $<TARGET_OBJECTS:kvstore_objects>
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden ${_prelinked}
  DEPENDS $<TARGET_OBJECTS:kvstore_objects>
  COMMENT "Linking the static library's one object"
  COMMAND_EXPAND_LISTS VERBATIM)
add_library(kvstore_static STATIC ${_prelinked})
# The objects are another target's files: built before this target starts,
# for generators (Makefiles) that cannot make them from here.
add_dependencies(kvstore_static kvstore_objects)
set_target_properties(kvstore_static PROPERTIES
  OUTPUT_NAME kvstore
  LINKER_LANGUAGE C
  PUBLIC_HEADER ${KVSTORE_LIB_HEADER})
target_include_directories(kvstore_static INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/lib>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Installed for the programs that use it: the shared library with the tool
# (component "runtime"); the header, the static library, the link name
# libkvstore.so, pkg-config's kvstore.pc and the CMake package files, with
# which find_package(kvstore) gives kvstore::kvstore and
# kvstore::kvstore_static, for building (component "dev").
install(TARGETS kvstore kvstore_static EXPORT kvstoreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(KVSTORE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvstore)
install(EXPORT kvstoreTargets NAMESPACE kvstore:: DESTINATION ${KVSTORE_CMAKE_DIR} COMPONENT dev)
include(CMakePackageConfigHelpers)
# The package's licence, for a program's build that lists what it ships:
# kvstore_LICENSE, an SPDX expression.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kvstoreConfig.cmake
  "# SPDX-License-Identifier: MIT\n"
  "set(kvstore_LICENSE \"MIT\")\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/kvstoreTargets.cmake\")\n")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kvstoreConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvstoreConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kvstoreConfigVersion.cmake
  DESTINATION ${KVSTORE_CMAKE_DIR} COMPONENT dev)

# pkg-config: paths relative to the prefix that the install gives, so that
# `cmake --install --prefix` and a staged tree (PKG_CONFIG_SYSROOT_DIR) work.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KVSTORE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(KVSTORE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KVSTORE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KVSTORE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The prefix itself is filled in at install time.
set(KVSTORE_PREFIX "@KVSTORE_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/src/lib/kvstore.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kvstore.pc.in @ONLY)
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${CMAKE_CURRENT_BINARY_DIR}/kvstore.pc.in\" _pc)
  string(REPLACE \"@KVSTORE_PREFIX@\" \"\${_prefix}\" _pc \"\${_pc}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/kvstore.pc\" \"\${_pc}\")
" COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvstore.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
