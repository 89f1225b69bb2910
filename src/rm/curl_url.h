// SPDX-License-Identifier: Apache-2.0
// A parsed URL, held by libcurl's URL parser: the listing endpoint and the targets of redirects.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"

class CurlUrl {
 public:
  static Result<CurlUrl> parse(std::string_view text);

  std::string text() const;
  std::string scheme() const;
  std::string host() const;
  // The URL as a "Referer" may name it: without user information and fragment.
  std::string refererText() const;
  // The URL as it is requested: without user information, so that a redirect target cannot make
  // the client send credentials of its own.
  std::string requestText() const;

 private:
  struct Free {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  explicit CurlUrl(CURLU* handle) : handle_(handle) {}
  std::string part(CURLUPart which) const;

  std::unique_ptr<CURLU, Free> handle_;
};
