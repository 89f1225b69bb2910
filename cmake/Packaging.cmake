# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it.
# An administrator's tool: the program goes to sbin, its manual to section 8; the scheduler's
# wrapper to libexec, its systemd units to the system unit directory and its settings to
# SYSCONFDIR/default.

# The scheduler's files name each other by absolute path, made from the prefix of the install
# (`cmake --install --prefix`, cpack's /usr), which may differ from the configured one: see
# cmake/InstallPaths.cmake. The sbin, libexec, settings and doc directories are GNUInstallDirs';
# the units go to systemd's own directory, as its pkg-config file names it, for the prefix /usr.
# Every rule installs under the prefix normalised: CMake takes //usr for a network path, which it
# refuses below DESTDIR.
pkg_get_variable(YSC_SYSTEMD_UNITDIR systemd systemdsystemunitdir)
set(ysc_sbindir "${CMAKE_INSTALL_SBINDIR}")
set(ysc_libexecdir "${CMAKE_INSTALL_LIBEXECDIR}")
set(ysc_sysconfdir "${CMAKE_INSTALL_SYSCONFDIR}")
set(ysc_docdir "${CMAKE_INSTALL_DOCDIR}")
set(ysc_systemd_unitdir "${YSC_SYSTEMD_UNITDIR}")
include(${CMAKE_CURRENT_LIST_DIR}/InstallPaths.cmake)
install(CODE "
  set(ysc_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
  set(ysc_libexecdir \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(ysc_sysconfdir \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(ysc_docdir \"${CMAKE_INSTALL_DOCDIR}\")
  set(ysc_systemd_unitdir \"${YSC_SYSTEMD_UNITDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/InstallPaths.cmake\")
  ysc_install_paths(\"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_PREFIX \"\${YSC_PREFIX}\")")

# Directories the install creates get mode 0755 whatever the packager's umask. CMake asks mkdir
# for the default directory permissions, but mkdir applies the umask to them; so every directory
# on the way to each destination that does not exist yet is made first and given its mode here.
# Directories that exist already keep theirs. Each destination directory is listed here.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(YSC_INSTALL_DIRS ${CMAKE_INSTALL_SBINDIR} ${CMAKE_INSTALL_MANDIR}/man8 ${CMAKE_INSTALL_DOCDIR}
                     ${CMAKE_INSTALL_DOCDIR}/examples)
install(CODE "set(ysc_install_dirs \"${YSC_INSTALL_DIRS}\")")
install(CODE [[
  list(APPEND ysc_install_dirs "${YSC_LIBEXECDIR}" "${YSC_UNITDIR}" "${YSC_SYSCONFDIR}/default")
  foreach(dir IN LISTS ysc_install_dirs)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    set(dir "$ENV{DESTDIR}${dir}")
    set(missing "")
    while(NOT EXISTS "${dir}")
      list(PREPEND missing "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    foreach(dir IN LISTS missing)
      file(MAKE_DIRECTORY "${dir}")
      file(CHMOD "${dir}" PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
    endforeach()
  endforeach()
]])

install(TARGETS yarn-state-cleanup RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# A stripped install (cpack's, or `cmake --install --strip`) also drops the compilers' notes,
# as Debian's own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/yarn-state-cleanup\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# The manual page is made from doc/yarn-state-cleanup.8.in with the ResourceManager URL this
# build asks, whether it answers with Kerberos, and the date of the release, the top entry of packaging/changelog, so that the page
# is the same whenever it is built.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                      ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog YSC_CHANGELOG_TRAILERS REGEX "^ -- ")
list(GET YSC_CHANGELOG_TRAILERS 0 YSC_RELEASE_TRAILER)
if(NOT YSC_RELEASE_TRAILER MATCHES ">  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: no date in its top entry's trailer line")
endif()
set(YSC_RELEASE_YEAR ${CMAKE_MATCH_3})
set(YSC_RELEASE_MONTH_NAME ${CMAKE_MATCH_2})
set(YSC_RELEASE_DAY ${CMAKE_MATCH_1})
set(YSC_MONTH_NAMES Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND YSC_MONTH_NAMES ${YSC_RELEASE_MONTH_NAME} YSC_RELEASE_MONTH)
if(YSC_RELEASE_MONTH LESS 0)
  message(FATAL_ERROR "packaging/changelog: unknown month ${YSC_RELEASE_MONTH_NAME}")
endif()
math(EXPR YSC_RELEASE_MONTH "${YSC_RELEASE_MONTH} + 1")
string(LENGTH "${YSC_RELEASE_DAY}" YSC_DAY_DIGITS)
if(YSC_DAY_DIGITS EQUAL 1)
  set(YSC_RELEASE_DAY 0${YSC_RELEASE_DAY})
endif()
if(YSC_RELEASE_MONTH LESS 10)
  set(YSC_RELEASE_MONTH 0${YSC_RELEASE_MONTH})
endif()
set(YSC_RELEASE_DATE ${YSC_RELEASE_YEAR}-${YSC_RELEASE_MONTH}-${YSC_RELEASE_DAY})
# The same instant as a count of seconds, for the package's times where the sources have no git
# history (cpack-project.cmake.in).
string(REGEX REPLACE "^ -- .*>  " "" YSC_RELEASE_TIME "${YSC_RELEASE_TRAILER}")
execute_process(COMMAND date -u -d "${YSC_RELEASE_TIME}" +%s
                OUTPUT_VARIABLE YSC_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed)
if(failed OR NOT YSC_RELEASE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/changelog: no date in its top entry's trailer line")
endif()
# One URL per name of RM_HOST, in the order in which they are tried: for the package's description
# one a line, for the manual page one a line in bold.
string(REPLACE "," ";" YSC_RM_HOSTS "${RM_HOST}")
set(YSC_RM_URLS "")
foreach(host IN LISTS YSC_RM_HOSTS)
  list(APPEND YSC_RM_URLS "https://${host}:${RM_PORT}/ws/v1/cluster/apps")
endforeach()
list(JOIN YSC_RM_URLS "\n.br\n.B " YSC_RM_URL)
list(LENGTH YSC_RM_URLS YSC_RM_URL_COUNT)
if(RM_KERBEROS)
  set(YSC_RM_KERBEROS_STATE on)
else()
  set(YSC_RM_KERBEROS_STATE off)
endif()
set(YSC_MAN_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/yarn-state-cleanup.8)
# The page names the package's paths: its units in systemd's directory of the build host.
ysc_install_paths(/usr)
set(YSC_PACKAGE_UNITDIR "${YSC_UNITDIR}")
configure_file(${PROJECT_SOURCE_DIR}/doc/yarn-state-cleanup.8.in ${YSC_MAN_SOURCE} @ONLY)

# The manual is installed compressed, as Debian policy asks; -n keeps the source's name and time
# out of the gzip header.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(YSC_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/yarn-state-cleanup.8.gz)
add_custom_command(OUTPUT ${YSC_MAN_PAGE}
                   COMMAND ${GZIP_EXECUTABLE} -9n -c ${YSC_MAN_SOURCE} > ${YSC_MAN_PAGE}
                   DEPENDS ${YSC_MAN_SOURCE}
                   COMMENT "Compressing the manual page" VERBATIM)
add_custom_target(man-page ALL DEPENDS ${YSC_MAN_PAGE})
install(FILES ${YSC_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The scheduler: the wrapper, the units, the settings and the crontab example, each with the
# paths of an install filled in. They are made here, in the build tree, for the configured
# prefix and for the package's /usr; an install under another prefix fills them in as it writes
# them to their place, and never writes into the build tree. The settings file is the site's own
# once installed: an install over an existing one leaves it as it is (a package upgrade leaves it
# to dpkg).
# source | installed name | directory | kind
set(YSC_SCHEDULER_FILES
    "yarn-state-cleanup-scheduled.in|yarn-state-cleanup-scheduled|@YSC_LIBEXECDIR@|PROGRAM"
    "yarn-state-cleanup-metrics|yarn-state-cleanup-metrics|@YSC_LIBEXECDIR@|PROGRAM"
    "yarn-state-cleanup.service.in|yarn-state-cleanup.service|@YSC_UNITDIR@|FILE"
    "yarn-state-cleanup-failed@.service|yarn-state-cleanup-failed@.service|@YSC_UNITDIR@|FILE"
    "yarn-state-cleanup.timer|yarn-state-cleanup.timer|@YSC_UNITDIR@|FILE"
    "yarn-state-cleanup.cron.in|yarn-state-cleanup.cron|@YSC_DOCDIR@/examples|FILE"
    "yarn-state-cleanup.default|yarn-state-cleanup|@YSC_SYSCONFDIR@/default|SETTINGS")
set(ysc_scheduler_made "")
set(ysc_made_prefixes "")
foreach(prefix IN ITEMS "${CMAKE_INSTALL_PREFIX}" /usr)
  ysc_install_paths("${prefix}")
  if(YSC_PREFIX IN_LIST ysc_made_prefixes)
    continue()
  endif()
  list(APPEND ysc_made_prefixes "${YSC_PREFIX}")
  list(LENGTH ysc_made_prefixes count)
  set(made "${CMAKE_CURRENT_BINARY_DIR}/scheduler/prefix-${count}")
  foreach(entry IN LISTS YSC_SCHEDULER_FILES)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 source)
    list(GET entry 1 name)
    configure_file(${PROJECT_SOURCE_DIR}/scheduler/${source} ${made}/${name} @ONLY)
  endforeach()
  list(APPEND ysc_scheduler_made "${YSC_PREFIX}|${made}")
endforeach()
install(CODE "
  set(ysc_scheduler_files [==[${YSC_SCHEDULER_FILES}]==])
  set(ysc_scheduler_made [==[${ysc_scheduler_made}]==])
  set(ysc_scheduler_sources \"${PROJECT_SOURCE_DIR}/scheduler\")")
install(CODE [[
  set(made "")
  foreach(pair IN LISTS ysc_scheduler_made)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 prefix)
    if(prefix STREQUAL YSC_PREFIX)
      list(GET pair 1 made)
    endif()
  endforeach()
  set(settings "${YSC_SYSCONFDIR}/default/yarn-state-cleanup")
  set(keep_settings FALSE)
  if(EXISTS "$ENV{DESTDIR}${settings}")
    set(keep_settings TRUE)
  endif()
  foreach(entry IN LISTS ysc_scheduler_files)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 source)
    list(GET entry 1 name)
    list(GET entry 2 destination)
    list(GET entry 3 kind)
    string(CONFIGURE "${destination}" destination @ONLY)
    if(kind STREQUAL "SETTINGS" AND keep_settings)
      message(STATUS "Kept: $ENV{DESTDIR}${settings}")
      continue()
    endif()
    set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    if(kind STREQUAL "PROGRAM")
      list(APPEND mode OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
    endif()
    if(made)
      file(INSTALL DESTINATION "${destination}" TYPE FILE PERMISSIONS ${mode}
           FILES "${made}/${name}")
    else()
      set(target "$ENV{DESTDIR}${destination}/${name}")
      message(STATUS "Installing: ${target}")
      file(READ "${ysc_scheduler_sources}/${source}" text)
      string(CONFIGURE "${text}" text @ONLY)
      file(WRITE "${target}" "${text}")
      file(CHMOD "${target}" PERMISSIONS ${mode})
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
    endif()
  endforeach()
]])
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog, compressed like the manual; a native package keeps it as changelog.gz.
set(YSC_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${YSC_CHANGELOG}
                   COMMAND ${GZIP_EXECUTABLE} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
                           > ${YSC_CHANGELOG}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
                   COMMENT "Compressing the changelog" VERBATIM)
add_custom_target(changelog ALL DEPENDS ${YSC_CHANGELOG})
install(FILES ${YSC_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
# Whoever builds the package for their site names themselves here.
set(YSC_MAINTAINER "yarn-state-cleanup maintainers <maintainers@yarn-state-cleanup.invalid>"
    CACHE STRING "The package's Maintainer field: a name and an e-mail address")
set(CPACK_PACKAGE_CONTACT "${YSC_MAINTAINER}")
if(YSC_RM_URL_COUNT EQUAL 1)
  set(YSC_RM_DESCRIPTION "This build asks the ResourceManager at" ${YSC_RM_URLS}
                         "(its address is fixed when the tool is built).")
else()
  set(YSC_RM_DESCRIPTION "This build asks the first ResourceManager it can reach of" ${YSC_RM_URLS}
                         "(their addresses are fixed when the tool is built).")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "delete the state of ended YARN applications from MySQL")
# The long description as dpkg shows it: each line becomes a continuation line of the field.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "A YARN ResourceManager that keeps its state in MySQL leaves the rows of"
       "every application it ran behind. This tool asks the ResourceManager's REST"
       "service for the applications that ended by a cut-off time and deletes their"
       "rows and those of their attempts, one application at a time. It has a"
       "dry-run mode and reads the database password at a terminal."
       "."
       "A systemd timer, installed but neither enabled nor started, runs it weekly"
       "in a sandbox, through a wrapper that types the password from a systemd"
       "credential; the site's options are in /etc/default/yarn-state-cleanup."
       "."
       ${YSC_RM_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries' packages come from dpkg-shlibdeps; the scheduler wrapper is an expect script.
set(CPACK_DEBIAN_PACKAGE_DEPENDS expect)
# The settings file is a conffile; the maintainer scripts reload systemd after the units change,
# stop the timer on removal and clear what systemd made for it on purge. Nothing is enabled or
# started.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
