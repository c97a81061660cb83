# SPDX-License-Identifier: MIT
# Install rules for the documentation: the manual pages and the example
# configuration.  The program itself and its kvput link are installed by the
# top-level CMakeLists.txt.  Paths follow GNUInstallDirs, so a firmware build
# may move them with CMAKE_INSTALL_MANDIR, CMAKE_INSTALL_DOCDIR and friends,
# and stage the result with DESTDIR.

include(GNUInstallDirs)

option(KVSTORE_COMPRESS_MANPAGES
  "Install the manual pages compressed with gzip (for packaging that does not compress them itself)" OFF)

set(KVSTORE_MANPAGES
  man/kvshow.8
  man/kvput.8
  man/kvstore.8
  man/kvstore.config.5
  man/kvstore.3
)
# kvimage runs on the build host: a cross build makes neither it nor its page.
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND KVSTORE_MANPAGES man/kvimage.1)
endif()

if(KVSTORE_COMPRESS_MANPAGES)
  find_program(KVSTORE_GZIP gzip REQUIRED)
  set(_kvstore_man_outputs)
  foreach(_page IN LISTS KVSTORE_MANPAGES)
    get_filename_component(_name "${_page}" NAME)
    set(_out "${PROJECT_BINARY_DIR}/man/${_name}.gz")
    # -n keeps name and time stamp out of the archive, so that the package
    # comes out the same on every build.
    add_custom_command(OUTPUT "${_out}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
      COMMAND ${KVSTORE_GZIP} -9 -n -c "${PROJECT_SOURCE_DIR}/${_page}" > "${_out}"
      DEPENDS "${PROJECT_SOURCE_DIR}/${_page}"
      COMMENT "Compressing ${_name}"
      VERBATIM)
    list(APPEND _kvstore_man_outputs "${_out}")
  endforeach()
  add_custom_target(kvstore_manpages ALL DEPENDS ${_kvstore_man_outputs})
  set(_kvstore_man_sources ${_kvstore_man_outputs})
else()
  set(_kvstore_man_sources)
  foreach(_page IN LISTS KVSTORE_MANPAGES)
    list(APPEND _kvstore_man_sources "${PROJECT_SOURCE_DIR}/${_page}")
  endforeach()
endif()

# Each page goes to the section named by its file name suffix.  The pages
# of the device's commands and files (sections 5 and 8) come with the tool,
# component "runtime"; those of the build host's commands (1) and of the
# library's API (3) with the header and kvimage, component "dev".
foreach(_file IN LISTS _kvstore_man_sources)
  string(REGEX MATCH "\\.([1-9])(\\.gz)?$" _match "${_file}")
  set(_section "${CMAKE_MATCH_1}")
  if(_section STREQUAL "1" OR _section STREQUAL "3")
    set(_component dev)
  else()
    set(_component runtime)
  endif()
  install(FILES "${_file}"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man${_section}"
    COMPONENT ${_component})
endforeach()

install(FILES "${PROJECT_SOURCE_DIR}/examples/kvstore.config.example"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
