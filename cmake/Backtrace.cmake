# SPDX-License-Identifier: Apache-2.0
# libbacktrace, which gives the fatal report its source positions. GCC ships it with its own
# runtime (Debian: libgcc-N-dev), and the C++ compiler in use names it when asked: GCC from its
# installation, clang from the GCC installation whose libstdc++ it uses. A packager may point
# YSC_BACKTRACE_LIBRARY and YSC_BACKTRACE_INCLUDE_DIR at another copy. Sets both, or stops.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE ysc_compiler_backtrace OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
# A compiler that knows of no such file answers with the bare name.
set(ysc_backtrace_hint "")
if(IS_ABSOLUTE "${ysc_compiler_backtrace}" AND EXISTS "${ysc_compiler_backtrace}")
  get_filename_component(ysc_backtrace_hint "${ysc_compiler_backtrace}" DIRECTORY)
endif()
find_library(YSC_BACKTRACE_LIBRARY NAMES libbacktrace.a HINTS ${ysc_backtrace_hint}
             DOC "libbacktrace.a, as GCC ships it")
find_path(YSC_BACKTRACE_INCLUDE_DIR backtrace.h HINTS ${ysc_backtrace_hint}/include
          DOC "The directory that holds libbacktrace's backtrace.h")
if(NOT YSC_BACKTRACE_LIBRARY OR NOT YSC_BACKTRACE_INCLUDE_DIR)
  message(FATAL_ERROR
          "libbacktrace not found: the C++ compiler ${CMAKE_CXX_COMPILER} names no "
          "libbacktrace.a with backtrace.h beside it, and the system's paths hold none. It comes "
          "with GCC (Debian: libgcc-12-dev or libgcc-14-dev, which clang uses too); or set "
          "YSC_BACKTRACE_LIBRARY and YSC_BACKTRACE_INCLUDE_DIR. Found: library "
          "${YSC_BACKTRACE_LIBRARY}, header directory ${YSC_BACKTRACE_INCLUDE_DIR}")
endif()

# The pair must compile and link with this compiler. The result is kept only for the pair that
# was tried, so a corrected path is tried again. GCC's include directory also holds the
# compiler's own headers, hence -idirafter: the compiler's own come first.
set(ysc_backtrace_pair "${CMAKE_CXX_COMPILER};${YSC_BACKTRACE_LIBRARY};${YSC_BACKTRACE_INCLUDE_DIR}")
if(NOT YSC_BACKTRACE_TRIED STREQUAL ysc_backtrace_pair)
  unset(YSC_BACKTRACE_WORKS CACHE)
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-idirafter ${YSC_BACKTRACE_INCLUDE_DIR}")
set(CMAKE_REQUIRED_LIBRARIES ${YSC_BACKTRACE_LIBRARY})
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#include <backtrace.h>
int main() { return backtrace_create_state(nullptr, 0, nullptr, nullptr) == nullptr; }
]] YSC_BACKTRACE_WORKS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_QUIET)
set(YSC_BACKTRACE_TRIED "${ysc_backtrace_pair}" CACHE INTERNAL "")
if(NOT YSC_BACKTRACE_WORKS)
  unset(YSC_BACKTRACE_WORKS CACHE)
  message(FATAL_ERROR
          "libbacktrace does not work with ${CMAKE_CXX_COMPILER}: a program that includes "
          "${YSC_BACKTRACE_INCLUDE_DIR}/backtrace.h and links ${YSC_BACKTRACE_LIBRARY} does not "
          "build. Set YSC_BACKTRACE_LIBRARY and YSC_BACKTRACE_INCLUDE_DIR to a working copy.")
endif()
