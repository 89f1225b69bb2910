# SPDX-License-Identifier: Apache-2.0
# Run by cpack once the package is made. The archive's member headers carry the modes of the
# files cpack wrote, which follow the packager's umask; dpkg-deb always writes 100644. Each
# header's mode field is set to that, in place, so that the package does not depend on who
# builds it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  set(offset 8)  # after the "!<arch>\n" magic
  while(offset LESS size)
    # A header: name 16, time 12, owner 6, group 6, mode 8, size 10, end marker 2 characters.
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no archive member header at offset ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=\"$1\" conv=notrunc status=none"
              "${package}" ${mode_offset}
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${package}: could not set the mode of the member at ${offset}")
    endif()
    # Members start at even offsets.
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
