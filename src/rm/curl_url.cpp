// SPDX-License-Identifier: Apache-2.0
#include "rm/curl_url.h"

namespace {

Error urlError(std::string_view text, CURLUcode code) {
  return Error("parse URL \"" + std::string(text) + "\": " + curl_url_strerror(code));
}

}  // namespace

Result<CurlUrl> CurlUrl::parse(std::string_view text) {
  CurlUrl url(curl_url());
  if (!url.handle_) return fail("parse URL: out of memory");
  // curl_url_set reads up to a terminating NUL, which a string_view need not have.
  std::string copy(text);
  // With no flags given, the text must carry its own scheme: "host/path" is an error.
  if (CURLUcode rc = curl_url_set(url.handle_.get(), CURLUPART_URL, copy.c_str(), 0); rc) {
    return fail(urlError(text, rc));
  }
  return url;
}

// A part the URL lacks and a failed lookup both give an empty string, so callers cannot tell them
// apart.
std::string CurlUrl::part(CURLUPart which) const {
  char* value = nullptr;
  if (curl_url_get(handle_.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

std::string CurlUrl::text() const { return part(CURLUPART_URL); }
std::string CurlUrl::scheme() const { return part(CURLUPART_SCHEME); }
std::string CurlUrl::host() const { return part(CURLUPART_HOST); }

// Strips a duplicate, so this object keeps its user information; empty if the duplicate cannot be
// made. A null value clears a part.
std::string CurlUrl::requestText() const {
  CurlUrl copy(curl_url_dup(handle_.get()));
  if (!copy.handle_) return {};
  curl_url_set(copy.handle_.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.handle_.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy.handle_.get(), CURLUPART_OPTIONS, nullptr, 0);
  return copy.text();
}

std::string CurlUrl::refererText() const {
  CurlUrl copy(curl_url_dup(handle_.get()));
  if (!copy.handle_) return {};
  curl_url_set(copy.handle_.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.handle_.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy.handle_.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(copy.handle_.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return copy.text();
}
