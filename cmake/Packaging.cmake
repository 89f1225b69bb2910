# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it.
# An administrator's tool: the program goes to sbin, its manual to section 8.

# Directories the install creates get the same modes whatever the packager's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS yarn-state-cleanup RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The manual is installed compressed, as Debian policy asks; -n keeps the source's name and time
# out of the gzip header.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(YSC_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/yarn-state-cleanup.8.gz)
add_custom_command(OUTPUT ${YSC_MAN_PAGE}
                   COMMAND ${GZIP_EXECUTABLE} -9n -c ${PROJECT_SOURCE_DIR}/doc/yarn-state-cleanup.8
                           > ${YSC_MAN_PAGE}
                   DEPENDS ${PROJECT_SOURCE_DIR}/doc/yarn-state-cleanup.8
                   COMMENT "Compressing the manual page" VERBATIM)
add_custom_target(man-page ALL DEPENDS ${YSC_MAN_PAGE})
install(FILES ${YSC_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Package and file times come from SOURCE_DATE_EPOCH: taken from the environment when set,
# otherwise from the last commit when cpack runs, so that two packagings of one commit give the
# same bytes.
configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/cpack-pre-build.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/cpack-post-build.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME yarn-state-cleanup)
set(CPACK_PACKAGE_VENDOR "yarn-state-cleanup maintainers")
set(CPACK_PACKAGE_CONTACT "yarn-state-cleanup maintainers <yarn-state-cleanup@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "delete the state of ended YARN applications from MySQL")
# The long description as dpkg shows it: each line becomes a continuation line of the field.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "A YARN ResourceManager that keeps its state in MySQL leaves the rows of"
       "every application it ran behind. This tool asks the ResourceManager's REST"
       "service for the applications that ended by a cut-off time and deletes their"
       "rows and those of their attempts, one application at a time. It has a"
       "dry-run mode and reads the database password at a terminal.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
