// SPDX-License-Identifier: Apache-2.0
// URI references (RFC 3986): splitting one into its five components and resolving it against a
// base URI. The redirect targets of the listing request are resolved here, not by the HTTP
// library, whose resolver turns an empty reference and a lone fragment into the base's directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The components of a URI reference, as views into its text. An absent component differs from an
// empty one: "x?" has an empty query, "x" none. The path is always there, possibly empty.
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Splits any text by the rules of RFC 3986 Appendix B; nothing fails. A would-be scheme that the
// grammar does not allow ("1x:", "a b:") is taken as part of a relative path, as lenient parsers
// do, and left for the URL parser to judge.
UriParts splitUriReference(std::string_view text);

// The text of `parts` put back together (RFC 3986 §5.3).
std::string joinUriParts(const UriParts& parts);

// The path with its "." and ".." segments applied (RFC 3986 §5.2.4).
std::string removeDotSegments(std::string_view path);

// `reference` resolved against `base` by the strict algorithm of RFC 3986 §5.2.2: a reference
// with a scheme stands on its own ("http:g" stays "http:g"). The fragment is the reference's, so
// "" and "#f" give the base itself, path and query kept, with the reference's fragment if any.
std::string resolveReference(std::string_view base, std::string_view reference);
