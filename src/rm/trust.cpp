// SPDX-License-Identifier: Apache-2.0
#include "rm/trust.h"

#include <dirent.h>

#include <cstring>
#include <memory>

namespace {

bool isHashLinkName(const char* name) {
  // Eight hexadecimal digits, a full stop and a decimal sequence number.
  size_t length = std::strlen(name);
  if (length < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    bool digit = c >= '0' && c <= '9';
    bool hex = digit || (c >= 'a' && c <= 'f');
    if (i < 8 ? !hex : i > 8 && !digit) return false;
  }
  return true;
}

}  // namespace

bool isHashedCertDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  while (const dirent* entry = readdir(d.get())) {
    if (isHashLinkName(entry->d_name)) return true;
  }
  return false;
}

CURLcode setTrust(CURL* easy, const std::string& caFile, const char* certDir) {
  if (!caFile.empty()) {
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!isHashedCertDir(certDir)) return CURLE_OK;
  // libcurl would still load its compiled-in bundle beside the directory unless told not to.
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  if (rc != CURLE_OK) return rc;
  return curl_easy_setopt(easy, CURLOPT_CAPATH, certDir);
}
