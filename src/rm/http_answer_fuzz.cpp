// SPDX-License-Identifier: Apache-2.0
// Any answer head: the header lines go through the head reader as curl hands them over, and the
// Location found is resolved against the listing URL as a redirect would be. Bytes after the
// first NUL (which curl never lets into a header line) serve as a second, arbitrary base for the
// resolver's own invariants.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rm/redirect.h"
#include "rm/response_head.h"
#include "rm/uri_reference.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The three digits after "HTTP/x.y ", as curl reads the code; 0 when there are none.
long statusCode(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  auto digits = line.substr(space + 1, 3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  return ec == std::errc() && end == digits.data() + digits.size() ? code : 0;
}

void checkResolution(std::string_view base, std::string_view reference) {
  std::string target = resolveReference(base, reference);
  // Every byte of the target comes from one of the two, save a "/" that a merge may add.
  check(target.size() <= base.size() + reference.size() + 1);
  // A target with scheme and host is absolute: once its dot segments are gone (a path taken
  // whole from the base keeps them), it resolves to itself against any base.
  UriParts parts = splitUriReference(target);
  if (parts.scheme && parts.authority) {
    std::string normal = resolveReference(base, target);
    check(resolveReference(target, normal) == normal);
    check(resolveReference("", normal) == normal);
  }
  check(removeDotSegments(parts.path).size() <= parts.path.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view block = input.substr(0, input.find('\0'));
  std::string_view base = block.size() < input.size() ? input.substr(block.size() + 1)
                                                      : std::string_view("http://a/b/c/d;p?q");

  HeadReader reader;
  long code = 0;
  while (!block.empty()) {
    auto end = block.find('\n');
    end = end == std::string_view::npos ? block.size() : end + 1;
    auto line = block.substr(0, end);
    block.remove_prefix(end);
    if (line.starts_with("HTTP/")) code = statusCode(line);
    if (reader.addLine(line)) reader.endHead(code);
  }
  const ResponseHead& head = reader.head();
  check(head.statusLine.find_first_of("\r\n") == std::string::npos);
  check(head.statusText().size() <= head.statusLine.size());
  if (head.gzipped()) check(head.contentEncoding->size() == 4);
  if (!head.location) return 0;

  checkResolution(base, *head.location);
  static const auto listing = CurlUrl::parse(
      "https://rm.example:8089/ws/v1/cluster/apps?finishedTimeEnd=1000&limit=1&"
      "states=FINISHED%2CKILLED%2CFAILED");
  check(listing.has_value());
  checkResolution(listing->text(), *head.location);
  if (auto next = redirectTarget(*listing, *head.location)) {
    check(next->scheme() == "https");
    std::string request = next->requestText();
    std::string referer = next->refererText();
    check(!request.empty() && referer.size() <= request.size());
  }
  return 0;
}
