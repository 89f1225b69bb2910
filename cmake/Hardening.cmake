# SPDX-License-Identifier: Apache-2.0
# The hardening that Debian's dpkg-buildflags gives for hardening=+all, for every build type: the
# tool holds a password and parses what its peers send. Format strings checked, with the
# insecure ones as errors; PIE, a stack protector, stack clash protection, control-flow
# protection compiled in (see below), FORTIFY where the code is optimised, and a read-only GOT
# bound at start.
#
# The flags go in front of CMAKE_<LANG>_FLAGS and CMAKE_EXE_LINKER_FLAGS, which hold what the
# environment's CXXFLAGS and LDFLAGS or the packager's -D settings say, so that where the two
# disagree the packager's word comes last and wins.
if(NOT YSC_HARDEN)
  return()
endif()
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(ysc_hardening "-Wformat -Werror=format-security")
# -fcf-protection exists on x86 alone; the others wherever GCC or clang run. It marks every
# object compiled here IBT and SHSTK, but the program is marked only when every object linked is,
# and the startup files of Debian's glibc (Scrt1.o, crti.o, crtn.o) are not: the program has the
# instructions, and nothing enforces them until glibc's are built with the protection.
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "YSC_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    string(APPEND ysc_hardening " ${flag}")
  endif()
endforeach()
string(PREPEND CMAKE_CXX_FLAGS "${ysc_hardening} ")
string(PREPEND CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro,-z,now ")

# FORTIFY needs optimisation, or glibc warns; it is left to the packager's flags where they name
# it already, and left out of the sanitizer builds, whose checks of the same calls it would
# bypass.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE" AND NOT YSC_SANITIZE AND NOT YSC_FUZZ)
  if(CMAKE_CXX_FLAGS MATCHES "(^| )-O([1-9s]|fast|g)?( |$)")
    add_compile_definitions(_FORTIFY_SOURCE=2)
  else()
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
endif()
