# SPDX-License-Identifier: MIT
# The kvstore command: status, show --copy, repair, defaults (and the
# exports), on top of the public library alone.  It includes kvstore.h,
# its own pair.h and, for the JSON of its status, the library's inline
# escape (json.h): nothing else of the tree.  It links libkvstore: the
# shared library, so that at run time it needs the C library and
# libkvstore.so.1, which the package ships beside it, and every subcommand
# goes through the same versioned calls any other program gets.  With
# KVSTORE_STATIC it links the static library instead, as kvshow then is:
# one self-contained file.
add_executable(kvstore_cmd src/kvstore/main.cc)
set_target_properties(kvstore_cmd PROPERTIES OUTPUT_NAME kvstore)
target_compile_options(kvstore_cmd PRIVATE -fno-exceptions -fno-rtti ${KVSTORE_NO_UNWIND})
if(KVSTORE_STATIC AND NOT KVSTORE_SANITIZED)
  target_link_libraries(kvstore_cmd PRIVATE kvstore_static)
  target_link_options(kvstore_cmd PRIVATE -static)
else()
  target_link_libraries(kvstore_cmd PRIVATE kvstore)
endif()
if(NOT KVSTORE_SANITIZED)
  target_link_options(kvstore_cmd PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed)
endif()

# Its run path in the build tree is relative too ($ORIGIN), so that the
# link, and with it the build ID that the installed file keeps, is the
# same whatever folder the tree is built in.
set_target_properties(kvstore_cmd PROPERTIES BUILD_RPATH_USE_ORIGIN ON)

install(TARGETS kvstore_cmd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)

# A run path for the installed command, relative to itself
# ($ORIGIN/../lib/...), where the dynamic loader would not find
# libkvstore.so.1 by itself: under /opt/kvstore, a home folder or any other
# prefix of its own.  The loader searches its default folders (/lib,
# /usr/lib, their multiarch and lib64 forms) without being told; a folder
# named in /etc/ld.so.conf, such as /usr/local/lib, only once ldconfig has
# been run after the install, which `cmake --install` does not do, so that
# one gets the run path too.  In a default folder (the prefix /usr, and so
# the Debian packages) the command has none.  The prefix may still change
# at install time (`cmake --install --prefix`): the run path is made at
# configure time and kept or removed by the install.
if(NOT KVSTORE_STATIC OR KVSTORE_SANITIZED)
  set(_kvs_searched /lib /usr/lib /lib64 /usr/lib64 /lib32 /usr/lib32
    ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}
    ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND _kvs_searched /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  set(_kvs_folders)
  foreach(_dir IN LISTS _kvs_searched)
    cmake_path(NORMAL_PATH _dir)
    string(REGEX REPLACE "(.)/$" "\\1" _dir "${_dir}")
    list(APPEND _kvs_folders "${_dir}")
  endforeach()
  list(REMOVE_DUPLICATES _kvs_folders)

  # $ORIGIN/ and the way from the command's folder to the library's, for
  # the configured prefix.
  set(_kvs_bin "${CMAKE_INSTALL_SBINDIR}")
  set(_kvs_lib "${CMAKE_INSTALL_LIBDIR}")
  foreach(_v _kvs_bin _kvs_lib)
    if(NOT IS_ABSOLUTE "${${_v}}")
      set(${_v} "${CMAKE_INSTALL_PREFIX}/${${_v}}")
    endif()
  endforeach()
  file(RELATIVE_PATH _kvs_rel "${_kvs_bin}" "${_kvs_lib}")
  set(KVSTORE_INSTALL_RUNPATH "\$ORIGIN/${_kvs_rel}")
  set_target_properties(kvstore_cmd PROPERTIES INSTALL_RPATH "${KVSTORE_INSTALL_RUNPATH}")

  install(CODE "
    set(_folders \"${_kvs_folders}\")
    set(_bin \"${CMAKE_INSTALL_SBINDIR}\")
    set(_lib \"${CMAKE_INSTALL_LIBDIR}\")
    foreach(_v _bin _lib)
      if(NOT IS_ABSOLUTE \"\${\${_v}}\")
        set(\${_v} \"\${CMAKE_INSTALL_PREFIX}/\${\${_v}}\")
      endif()
      cmake_path(NORMAL_PATH \${_v})
      string(REGEX REPLACE \"(.)/\$\" \"\\\\1\" \${_v} \"\${\${_v}}\")
    endforeach()
    set(_file \"\$ENV{DESTDIR}\${_bin}/kvstore\")
    list(FIND _folders \"\${_lib}\" _at)
    if(_at GREATER -1)
      file(RPATH_REMOVE FILE \"\${_file}\")
    else()
      file(RELATIVE_PATH _rel \"\${_bin}\" \"\${_lib}\")
      if(NOT _rel STREQUAL \"${_kvs_rel}\")
        file(RPATH_CHANGE FILE \"\${_file}\" OLD_RPATH \"\\\$ORIGIN/${_kvs_rel}\"
          NEW_RPATH \"\\\$ORIGIN/\${_rel}\")
      endif()
    endif()
  " COMPONENT runtime)
endif()
