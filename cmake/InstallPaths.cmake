# SPDX-License-Identifier: Apache-2.0
# Where an install under a prefix puts the scheduler's files, which name each other by absolute
# path. Read when configuring, for the files made in the build tree, and again by
# `cmake --install`, whose prefix may be another. The caller sets ysc_sbindir, ysc_libexecdir,
# ysc_sysconfdir and ysc_docdir (GNUInstallDirs' directories, relative to the prefix or absolute)
# and ysc_systemd_unitdir (systemd's own unit directory, or empty where pkg-config has none).
#
# ysc_install_paths(PREFIX) sets YSC_PREFIX, the prefix normalised (//usr, /usr/ and /usr/. are
# /usr), and the absolute YSC_SBINDIR, YSC_LIBEXECDIR (the tool's own directory in libexec),
# YSC_SYSCONFDIR, YSC_DOCDIR and YSC_UNITDIR. With the prefix /usr, the settings go to /etc, as
# Debian has them, and the units to systemd's own directory; with any other prefix, both lie
# below it (systemd reads /usr/local/lib/systemd/system too).
function(ysc_install_paths prefix)
  string(REGEX REPLACE "/+" "/" prefix "${prefix}")
  cmake_path(NORMAL_PATH prefix)
  string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
  set(YSC_PREFIX "${prefix}" PARENT_SCOPE)
  if(prefix STREQUAL "/")
    set(prefix "")
  endif()
  foreach(name sbindir libexecdir sysconfdir docdir)
    set(dir "${ysc_${name}}")
    if(name STREQUAL "sysconfdir" AND prefix STREQUAL "/usr" AND NOT IS_ABSOLUTE "${dir}")
      set(dir "/${dir}")
    elseif(NOT IS_ABSOLUTE "${dir}")
      set(dir "${prefix}/${dir}")
    endif()
    if(name STREQUAL "libexecdir")
      string(APPEND dir "/yarn-state-cleanup")
    endif()
    string(TOUPPER "${name}" upper)
    set(YSC_${upper} "${dir}" PARENT_SCOPE)
  endforeach()
  if(prefix STREQUAL "/usr" AND NOT ysc_systemd_unitdir STREQUAL "")
    set(YSC_UNITDIR "${ysc_systemd_unitdir}" PARENT_SCOPE)
  else()
    set(YSC_UNITDIR "${prefix}/lib/systemd/system" PARENT_SCOPE)
  endif()
endfunction()
