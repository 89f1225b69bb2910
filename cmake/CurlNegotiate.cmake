# SPDX-License-Identifier: Apache-2.0
# RM_KERBEROS leaves the Kerberos exchange to libcurl's GSS-API SPNEGO, which a libcurl may be
# built without (Debian's libcurl4 has it). The library found is asked what it offers, so that a
# libcurl without it stops the configuration here instead of every run at the first 401. The
# answer is kept only for the library that was asked.
if(CMAKE_CROSSCOMPILING)
  return()  # nothing can be run here; the tool checks again when it needs it
endif()
get_target_property(ysc_curl_location CURL::libcurl LOCATION)
if(NOT YSC_CURL_NEGOTIATE_TRIED STREQUAL ysc_curl_location)
  unset(YSC_CURL_NEGOTIATE CACHE)
endif()
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_LIBRARIES CURL::libcurl)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_runs([[
#include <curl/curl.h>
int main() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const int needed = CURL_VERSION_GSSAPI | CURL_VERSION_SPNEGO;
  return (info->features & needed) == needed ? 0 : 1;
}
]] YSC_CURL_NEGOTIATE)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_QUIET)
set(YSC_CURL_NEGOTIATE_TRIED "${ysc_curl_location}" CACHE INTERNAL "")
if(NOT YSC_CURL_NEGOTIATE)
  unset(YSC_CURL_NEGOTIATE CACHE)
  message(FATAL_ERROR
          "RM_KERBEROS needs a libcurl with GSS-API and SPNEGO, but ${ysc_curl_location} "
          "(libcurl ${CURL_VERSION_STRING}) says it lacks them: build against one that has "
          "them (Debian: libcurl4-openssl-dev), or leave RM_KERBEROS off.")
endif()
