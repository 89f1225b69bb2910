// SPDX-License-Identifier: Apache-2.0
#include "rm/redirect.h"

#include <string>

#include "rm/uri_reference.h"

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Result<CurlUrl> redirectTarget(const CurlUrl& current, std::string_view location) {
  std::string base = current.text();
  std::string prefix = "GET \"" + base + "\": ";
  std::string target = resolveReference(base, location);
  UriParts parts = splitUriReference(target);
  std::string scheme(parts.scheme.value_or(""));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "http") {
    // Following it would send the request, and read the listing, without TLS.
    return fail(prefix + "refusing to follow a redirect from https to plain http: " + target);
  }
  if (scheme != "https") {
    return fail(prefix + "unsupported protocol scheme \"" + scheme + "\" in redirect to " + target);
  }
  // The URL parser would read "https:/x" and "https:///x" as naming the host "x".
  if (!parts.authority || parts.authority->empty()) {
    return fail(prefix + "no host in redirect to " + target);
  }
  auto next = CurlUrl::parse(target);
  if (!next) return fail(Error::wrap(prefix, std::move(next.error())));
  return next;
}
