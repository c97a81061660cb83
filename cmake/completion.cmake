# SPDX-License-Identifier: MIT
# Shell completion for kvshow, kvput, kvimage and kvstore: one bash file,
# completion/kvstore.bash, that needs nothing of the bash-completion package.
#
#   DATADIR/bash-completion/completions/kvstore     the functions
#   DATADIR/bash-completion/completions/kvshow      -> kvstore
#   DATADIR/bash-completion/completions/kvput       -> kvstore
#   DATADIR/bash-completion/completions/kvimage     -> kvstore  (native builds)
#   SYSCONFDIR/profile.d/kvstore-completion.sh      sources it
#
# Where the bash-completion package is installed, it loads the file by the
# name of the command being completed, hence the links.  Where it is not
# (a board's root file system, say), bash reads nothing from that folder:
# the profile.d script sources the file in interactive bash login shells.
#
# The profile.d script is placed as GNUInstallDirs places SYSCONFDIR, from
# the prefix of the install (which `cmake --install --prefix` may change):
# /etc for the prefix /usr (so in the Debian package), /etc/opt/... for
# /opt/..., PREFIX/etc otherwise; an absolute CMAKE_INSTALL_SYSCONFDIR is
# taken as it is.  It names the completion file under the same prefix.
#
# All of it is component "runtime", with the tools on the device (kvimage's
# link included: it costs a link and keeps the file in one place).

set(KVSTORE_COMPLETION_SOURCE ${PROJECT_SOURCE_DIR}/completion/kvstore.bash)
set(KVSTORE_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(FILES ${KVSTORE_COMPLETION_SOURCE}
  DESTINATION ${KVSTORE_COMPLETION_DIR}
  RENAME kvstore
  COMPONENT runtime)

set(_kvstore_completion_links kvshow kvput)
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND _kvstore_completion_links kvimage)
endif()

install(CODE "
  set(_links ${_kvstore_completion_links})
  set(_dir \"${KVSTORE_COMPLETION_DIR}\")
  if(NOT IS_ABSOLUTE \"\${_dir}\")
    set(_dir \"\${CMAKE_INSTALL_PREFIX}/\${_dir}\")
  endif()
  foreach(_link IN LISTS _links)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${_dir}/\${_link} -> kvstore\")
    file(CREATE_LINK kvstore \"\$ENV{DESTDIR}\${_dir}/\${_link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_dir}/\${_link}\")
  endforeach()

  set(_etc \"${CMAKE_INSTALL_SYSCONFDIR}\")
  if(NOT IS_ABSOLUTE \"\${_etc}\")
    if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
      set(_etc \"/\${_etc}\")
    elseif(CMAKE_INSTALL_PREFIX MATCHES \"^/opt/\")
      set(_etc \"/\${_etc}\${CMAKE_INSTALL_PREFIX}\")
    else()
      set(_etc \"\${CMAKE_INSTALL_PREFIX}/\${_etc}\")
    endif()
  endif()
  # Made for this install (installs under other prefixes may run at once).
  set(KVSTORE_COMPLETION_FILE \"\${_dir}/kvstore\")
  string(MD5 _tag \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(_made \"${PROJECT_BINARY_DIR}/completion/\${_tag}/kvstore-completion.sh\")
  configure_file(\"${PROJECT_SOURCE_DIR}/completion/profile.sh.in\" \"\${_made}\" @ONLY)
  file(INSTALL \"\${_made}\"
    DESTINATION \"\${_etc}/profile.d\"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
" COMPONENT runtime)
