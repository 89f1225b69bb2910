// SPDX-License-Identifier: Apache-2.0
#include "rm/listing_query.h"

#include <curl/curl.h>

#include <limits>
#include <map>

#include "rm/curl_url.h"

// Builds the listing request's URL in layers: listingUrl parses the endpoint, then appends the
// text from listingQuery, which passes each key and value through escapeQueryComponent. Escaping
// comes before joining, so the "&" and "=" that separate pairs stay bare while the commas inside a
// value do not. A bad endpoint is reported ahead of a bad cut-off.
std::string escapeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that a byte from 0x80 up gives a table index of 8 to 15 and not a negative one:
    // 0xC3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> listingQuery(uint64_t until, int64_t batch) {
  // Dividing here keeps the check itself from overflowing: 18446744073709551 is the largest
  // cut-off that can still be multiplied by 1000.
  constexpr uint64_t kMaxUntil = std::numeric_limits<uint64_t>::max() / 1000;
  if (until > kMaxUntil) {
    return fail("cut-off " + std::to_string(until) +
                " is too far in the future: its milliseconds do not fit in 64 bits");
  }
  // A map keeps the keys in byte order, which is the order they go out in.
  std::map<std::string, std::string> query = {
      {"states", "FINISHED,KILLED,FAILED"},
      {"finishedTimeEnd", std::to_string(until * 1000)},
      {"limit", std::to_string(batch)},
  };
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += escapeQueryComponent(key) + "=" + escapeQueryComponent(value);
  }
  return out;
}

Result<std::string> listingUrl(std::string_view endpoint, uint64_t until, int64_t batch) {
  auto url = CurlUrl::parse(endpoint);
  if (!url) return fail(std::move(url.error()));
  auto query = listingQuery(until, batch);
  if (!query) return fail(std::move(query.error()));
  // Joined by hand: the URL parser would write the escapes back in lower case.
  return url->text() + "?" + *query;
}
