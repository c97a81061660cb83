# SPDX-License-Identifier: MIT
# The board's own default environment.
#
#   cmake -DKVSTORE_DEFAULT_ENV=board.env ...
#
# names a file of name=value lines in kvimage's input format (man/kvimage.1)
# whose rows replace the built-in ones: what every command and the library
# fall back to when no stored copy is valid, what the next kvput writes
# back, and what the change-default access rule compares with.  Empty (the
# default) keeps the built-in rows.
#
# The file is checked when CMake configures, by kvimage's own reader and
# type checks (src/image/build.cc) in a small program, src/image/defaults.cc,
# that also writes the rows as a header for src/env/image.cc.  A refused
# file stops the configuration with "FILE:LINE: reason", anything but a
# regular file with "FILE: not a regular file".  The file and the
# checker's sources are configure dependencies: when one of them changes,
# the build configures again and checks again.
#
# The checker runs on the build machine, so it is compiled here with the
# build machine's compiler: the project's C++ compiler in a native build,
# the host's c++ in a cross build (KVSTORE_HOST_CXX chooses another).  A
# plain compiler call at configure time is the simplest way that works in
# both: try_compile would use the target's compiler, and a checker built
# as a target (or an ExternalProject) could only check at build time.

set(_kvde_doc
  "File of name=value lines (kvimage's input format) to use as the default environment; empty: the built-in rows")
# The path is taken whole, whatever it holds.  A -D without a type leaves
# an untyped entry, which set(CACHE FILEPATH) would cut at every ';' into
# a list of paths, each made absolute on its own: the entry gets its type
# here instead, and a relative path is made absolute against the directory
# CMake runs in, as CMake would make it.
if(DEFINED CACHE{KVSTORE_DEFAULT_ENV})
  set(_kvde_path "$CACHE{KVSTORE_DEFAULT_ENV}")
  if(NOT _kvde_path STREQUAL "" AND NOT IS_ABSOLUTE "${_kvde_path}")
    execute_process(COMMAND pwd -P
      RESULT_VARIABLE _kvde_rc
      OUTPUT_VARIABLE _kvde_cwd
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _kvde_rc EQUAL 0 OR NOT IS_ABSOLUTE "${_kvde_cwd}")
      message(FATAL_ERROR "KVSTORE_DEFAULT_ENV: ${_kvde_path}: no working directory to take the relative path from; give an absolute one")
    endif()
    set(_kvde_path "${_kvde_cwd}/${_kvde_path}")
    cmake_path(NORMAL_PATH _kvde_path)
  endif()
  set_property(CACHE KVSTORE_DEFAULT_ENV PROPERTY TYPE FILEPATH)
  set_property(CACHE KVSTORE_DEFAULT_ENV PROPERTY HELPSTRING "${_kvde_doc}")
  set_property(CACHE KVSTORE_DEFAULT_ENV PROPERTY VALUE "${_kvde_path}")
endif()
set(KVSTORE_DEFAULT_ENV "" CACHE FILEPATH "${_kvde_doc}")

if("${KVSTORE_DEFAULT_ENV}" STREQUAL "")
  return()
endif()

# Anything but a regular file (a directory, a FIFO, a device) is refused by
# the checker, which looks at what it opened before it reads.
if(NOT EXISTS "${KVSTORE_DEFAULT_ENV}")
  message(FATAL_ERROR "KVSTORE_DEFAULT_ENV: ${KVSTORE_DEFAULT_ENV}: no such file")
endif()

if(CMAKE_CROSSCOMPILING)
  # The toolchain files look for programs on the host only.
  find_program(KVSTORE_HOST_CXX NAMES c++ g++ clang++
    DOC "The build machine's C++ compiler, for the default environment's checker")
  if(NOT KVSTORE_HOST_CXX)
    message(FATAL_ERROR "KVSTORE_DEFAULT_ENV: no C++ compiler for the build machine found; set KVSTORE_HOST_CXX")
  endif()
  set(_kvde_cxx "${KVSTORE_HOST_CXX}")
elseif(KVSTORE_HOST_CXX)
  set(_kvde_cxx "${KVSTORE_HOST_CXX}")
else()
  set(_kvde_cxx "${CMAKE_CXX_COMPILER}")
endif()

# kvimage's reader and checks with what they link: the report layer, the
# flags code, the CRC-32 (portable) and the storage code of its output
# step, which the checker does not call.
set(_kvde_sources
  src/image/defaults.cc
  src/image/build.cc
  src/report/report.cc
  src/flags/flags.cc
  src/env/crc32.cc
  src/env/crc32_none.cc
  src/storage/path.cc
  src/storage/range.cc
  src/storage/replace.cc
  src/storage/sys_linux.cc)
list(TRANSFORM _kvde_sources PREPEND "${PROJECT_SOURCE_DIR}/")
file(GLOB _kvde_headers
  "${PROJECT_SOURCE_DIR}/src/image/*.h"
  "${PROJECT_SOURCE_DIR}/src/env/*.h"
  "${PROJECT_SOURCE_DIR}/src/flags/*.h"
  "${PROJECT_SOURCE_DIR}/src/storage/*.h"
  "${PROJECT_SOURCE_DIR}/src/report/*.h")

set(_kvde_dir "${PROJECT_BINARY_DIR}/default_env")
set(_kvde_checker "${_kvde_dir}/kvstore-default-env")
set(_kvde_flags -std=c++20 -O1 -Wall -Wextra -fno-exceptions -fno-rtti
  -D_FILE_OFFSET_BITS=64 -D_GNU_SOURCE "-I${PROJECT_SOURCE_DIR}/src")
if(KVSTORE_WERROR)
  list(APPEND _kvde_flags -Werror)
endif()
set(_kvde_command "${_kvde_cxx}" ${_kvde_flags} -o "${_kvde_checker}" ${_kvde_sources})
file(MAKE_DIRECTORY "${_kvde_dir}")

# Compiled again when a source, a header or the command changed.
set(_kvde_stale FALSE)
if(NOT EXISTS "${_kvde_checker}" OR NOT EXISTS "${_kvde_dir}/command")
  set(_kvde_stale TRUE)
else()
  file(READ "${_kvde_dir}/command" _kvde_last)
  if(NOT _kvde_last STREQUAL "${_kvde_command}")
    set(_kvde_stale TRUE)
  endif()
  foreach(_f ${_kvde_sources} ${_kvde_headers})
    if("${_f}" IS_NEWER_THAN "${_kvde_checker}")
      set(_kvde_stale TRUE)
    endif()
  endforeach()
endif()
if(_kvde_stale)
  file(REMOVE "${_kvde_checker}" "${_kvde_dir}/command")
  execute_process(COMMAND ${_kvde_command}
    RESULT_VARIABLE _kvde_rc
    OUTPUT_VARIABLE _kvde_out
    ERROR_VARIABLE _kvde_out)
  if(NOT _kvde_rc EQUAL 0)
    message(FATAL_ERROR "KVSTORE_DEFAULT_ENV: the checker does not compile with ${_kvde_cxx}:\n${_kvde_out}")
  endif()
  file(WRITE "${_kvde_dir}/command" "${_kvde_command}")
endif()

# Its refusal goes straight to standard error, one "FILE:LINE: reason"
# line as a compiler writes it.
execute_process(COMMAND "${_kvde_checker}" "${KVSTORE_DEFAULT_ENV}" "${_kvde_dir}/rows.new"
  RESULT_VARIABLE _kvde_rc)
if(NOT _kvde_rc EQUAL 0)
  file(REMOVE "${_kvde_dir}/rows.new")
  message(FATAL_ERROR "KVSTORE_DEFAULT_ENV: ${KVSTORE_DEFAULT_ENV} is not a default environment (the line above says why)")
endif()
# Replaced only when the rows changed, so that nothing is compiled again
# otherwise.
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different
  "${_kvde_dir}/rows.new" "${_kvde_dir}/board_default_env.h")
file(REMOVE "${_kvde_dir}/rows.new")
# The property is a list: a ';' of the path is kept by its escape.
string(REPLACE ";" "\\;" _kvde_depend "${KVSTORE_DEFAULT_ENV}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${_kvde_depend}" ${_kvde_sources} ${_kvde_headers})

# src/env/image.cc takes the generated rows, in the tool's store (kvcore)
# and in the library's objects alike: a property of the source, not of
# one target.
set_property(SOURCE "${PROJECT_SOURCE_DIR}/src/env/image.cc" APPEND PROPERTY
  COMPILE_DEFINITIONS KVSTORE_BOARD_DEFAULT_ENV)
set_property(SOURCE "${PROJECT_SOURCE_DIR}/src/env/image.cc" APPEND PROPERTY
  INCLUDE_DIRECTORIES "${_kvde_dir}")
message(STATUS "Default environment: ${KVSTORE_DEFAULT_ENV}")
