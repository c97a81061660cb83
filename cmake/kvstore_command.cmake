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

install(TARGETS kvstore_cmd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
