// SPDX-License-Identifier: Apache-2.0
// Where the ResourceManager's certificate chain is verified: the system's trusted roots, looked
// up by subject hash in the certificate directory that the system's CA package keeps hashed,
// so that a run reads the one or two roots its chain needs instead of parsing every certificate
// of the bundle (some 150 of them, about 20 ms of CPU). Without such a directory, libcurl's own
// defaults (the bundle) stay in force. Both hold the same roots; the checks are the same.
#pragma once

#include <curl/curl.h>

#include <string>

// The hashed directory that Debian's ca-certificates maintains.
inline constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// True when `dir` holds at least one subject-hash link ("1a2b3c4d.0"), as c_rehash and
// update-ca-certificates name them.
bool isHashedCertDir(const std::string& dir);

// Sets the transfer's trust: exactly the roots in `caFile` when it is not empty, else the
// system's roots as the file comment says.
CURLcode setTrust(CURL* easy, const std::string& caFile, const char* certDir = kSystemCertDir);
