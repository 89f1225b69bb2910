# SPDX-License-Identifier: Apache-2.0
# Run by cpack between the install into its staging tree and the packing. cpack creates some of
# the package's directories with the packager's umask; they get mode 0755 whatever it is, so
# that the package does not depend on who builds it.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
