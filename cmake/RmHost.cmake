# SPDX-License-Identifier: Apache-2.0
# RM_HOST goes into the listing endpoint "https://RM_HOST:RM_PORT/..." as it stands, so it must be
# what a URL holds as its host: a DNS name, an IPv4 address in dotted decimal, or an IPv6 address
# in brackets. Anything else (a scheme, a port, a path, a quote) would break the build or the run
# far from its cause, so configuring stops here with the reason. A cluster with several
# ResourceManagers lists them all, separated by commas, each such a host.

# Sets `out` to TRUE when `text` is an IPv4 address: four decimal numbers up to 255, without
# leading zeros, which some parsers would read as octal.
function(ysc_is_ipv4 out text)
  set(octet "(0|[1-9][0-9]?|1[0-9][0-9]|2[0-4][0-9]|25[0-5])")
  if(text MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Sets `out` to TRUE when `text` is an IPv6 address in the text forms of RFC 4291 (no zone).
function(ysc_is_ipv6 out text)
  set(${out} FALSE PARENT_SCOPE)
  set(groups 8)
  # A trailing IPv4 address stands for the last two groups.
  if(text MATCHES "^(.*:)([0-9]*\\.[0-9.]*)$")
    ysc_is_ipv4(v4 "${CMAKE_MATCH_2}")
    if(NOT v4)
      return()
    endif()
    set(text "${CMAKE_MATCH_1}")
    if(NOT text MATCHES "::$")
      string(REGEX REPLACE ":$" "" text "${text}")
    endif()
    set(groups 6)
  endif()
  set(hex "[0-9A-Fa-f]([0-9A-Fa-f]([0-9A-Fa-f][0-9A-Fa-f]?)?)?")
  set(part "^(${hex}(:${hex})*)?$")
  string(FIND "${text}" "::" gap)
  if(gap EQUAL -1)
    if(NOT text MATCHES "${part}" OR text STREQUAL "")
      return()
    endif()
    string(REPLACE ":" ";" list "${text}")
    list(LENGTH list count)
    if(count EQUAL groups)
      set(${out} TRUE PARENT_SCOPE)
    endif()
    return()
  endif()
  string(SUBSTRING "${text}" 0 ${gap} left)
  math(EXPR rightStart "${gap} + 2")
  string(SUBSTRING "${text}" ${rightStart} -1 right)
  if(NOT left MATCHES "${part}" OR NOT right MATCHES "${part}")
    return()  # also a second "::", or a ":::"
  endif()
  set(count 0)
  foreach(side left right)
    if(NOT "${${side}}" STREQUAL "")
      string(REPLACE ":" ";" list "${${side}}")
      list(LENGTH list n)
      math(EXPR count "${count} + ${n}")
    endif()
  endforeach()
  # "::" stands for at least one group.
  if(count LESS groups)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Sets `out` to TRUE when `text` is a DNS name: labels of letters, digits and inner hyphens, 1 to
# 63 characters each and 253 in all, whose last label is not all digits (a URL parser would take
# the whole for an IPv4 address).
function(ysc_is_dns_name out text)
  set(${out} FALSE PARENT_SCOPE)
  string(LENGTH "${text}" length)
  if(length EQUAL 0 OR length GREATER 253)
    return()
  endif()
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  if(NOT text MATCHES "^${label}(\\.${label})*$")
    return()
  endif()
  string(REPLACE "." ";" labels "${text}")
  foreach(each IN LISTS labels)
    string(LENGTH "${each}" n)
    if(n GREATER 63)
      return()
    endif()
  endforeach()
  list(GET labels -1 last)
  if(last MATCHES "^[0-9]+$")
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(ysc_check_rm_host host)
  if(host MATCHES "^\\[(.*)\\]$")
    ysc_is_ipv6(ok "${CMAKE_MATCH_1}")
  else()
    ysc_is_ipv4(ok "${host}")
    if(NOT ok)
      ysc_is_dns_name(ok "${host}")
    endif()
    if(NOT ok)
      ysc_is_ipv6(bareV6 "${host}")
      if(bareV6)
        message(FATAL_ERROR "RM_HOST \"${host}\" is an IPv6 address: write it in brackets, as a "
                            "URL holds it: -DRM_HOST=[${host}]")
      endif()
    endif()
  endif()
  if(NOT ok)
    message(FATAL_ERROR "RM_HOST \"${host}\" is not a host: give a DNS name (rm.example.org), "
                        "an IPv4 address (192.0.2.10) or an IPv6 address in brackets "
                        "([2001:db8::10]), without scheme, port or path; the tool always uses "
                        "https, on the port that RM_PORT gives")
  endif()
endfunction()

# Checks each name of a comma-separated RM_HOST as ysc_check_rm_host does a single one.
function(ysc_check_rm_hosts value)
  # A semicolon would split the value as a CMake list: ysc_check_rm_host refuses it whole.
  if(NOT value MATCHES "," OR value MATCHES ";")
    ysc_check_rm_host("${value}")
    return()
  endif()
  string(REPLACE "," ";" hosts "${value}")
  set(seen "")
  foreach(host IN LISTS hosts)
    if(host STREQUAL "")
      message(FATAL_ERROR "RM_HOST \"${value}\" has an empty name: give the ResourceManagers' "
                          "names separated by single commas, without spaces "
                          "(rm1.example.org,rm2.example.org)")
    endif()
    ysc_check_rm_host("${host}")
    string(TOLOWER "${host}" folded)
    if(folded IN_LIST seen)
      message(FATAL_ERROR "RM_HOST \"${value}\" names \"${host}\" twice: give each "
                          "ResourceManager once, in the order they are to be tried")
    endif()
    list(APPEND seen "${folded}")
  endforeach()
endfunction()

# How long a connection to one of several ResourceManagers may take before the next is tried: a
# whole number of seconds, short of the one-hour run deadline that bounds every wait anyway.
function(ysc_check_rm_connect_timeout seconds)
  string(LENGTH "${seconds}" length)
  if(NOT seconds MATCHES "^[1-9][0-9]*$" OR length GREATER 4 OR seconds GREATER 3599)
    message(FATAL_ERROR "RM_CONNECT_TIMEOUT \"${seconds}\" is not a connect limit: give a whole "
                        "number of seconds from 1 to 3599, without sign or leading zero (10 "
                        "unless the network needs longer to connect)")
  endif()
endfunction()

# RM_PORT follows the host in the URL and in the request's Host field, so it must be a port as a
# URL writes it: decimal digits without sign or leading zero, 1 to 65535.
function(ysc_check_rm_port port)
  string(LENGTH "${port}" length)
  if(NOT port MATCHES "^[1-9][0-9]*$" OR length GREATER 5 OR port GREATER 65535)
    message(FATAL_ERROR "RM_PORT \"${port}\" is not a port: give a whole number from 1 to "
                        "65535, without sign or leading zero (8089 unless the ResourceManager's "
                        "REST service is published elsewhere)")
  endif()
endfunction()
