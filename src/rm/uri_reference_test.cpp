// SPDX-License-Identifier: Apache-2.0
#include "rm/uri_reference.h"

#include <gtest/gtest.h>

namespace {

// Every example of RFC 3986 §5.4, normal and abnormal, against its base, and a few more bases.
TEST(ResolveReference, Rfc3986Examples) {
  struct Case {
    std::string base;
    std::string reference;
    std::string want;
  };
  const std::string b = "http://a/b/c/d;p?q";
  const Case cases[] = {
      // Normal examples.
      {b, "g:h", "g:h"},
      {b, "g", "http://a/b/c/g"},
      {b, "./g", "http://a/b/c/g"},
      {b, "g/", "http://a/b/c/g/"},
      {b, "/g", "http://a/g"},
      {b, "//g", "http://g"},
      {b, "?y", "http://a/b/c/d;p?y"},
      {b, "g?y", "http://a/b/c/g?y"},
      {b, "#s", "http://a/b/c/d;p?q#s"},
      {b, "g#s", "http://a/b/c/g#s"},
      {b, "g?y#s", "http://a/b/c/g?y#s"},
      {b, ";x", "http://a/b/c/;x"},
      {b, "g;x", "http://a/b/c/g;x"},
      {b, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {b, "", "http://a/b/c/d;p?q"},
      {b, ".", "http://a/b/c/"},
      {b, "./", "http://a/b/c/"},
      {b, "..", "http://a/b/"},
      {b, "../", "http://a/b/"},
      {b, "../g", "http://a/b/g"},
      {b, "../..", "http://a/"},
      {b, "../../", "http://a/"},
      {b, "../../g", "http://a/g"},
      // Abnormal examples.
      {b, "../../../g", "http://a/g"},
      {b, "../../../../g", "http://a/g"},
      {b, "/./g", "http://a/g"},
      {b, "/../g", "http://a/g"},
      {b, "g.", "http://a/b/c/g."},
      {b, ".g", "http://a/b/c/.g"},
      {b, "g..", "http://a/b/c/g.."},
      {b, "..g", "http://a/b/c/..g"},
      {b, "./../g", "http://a/b/g"},
      {b, "./g/.", "http://a/b/c/g/"},
      {b, "g/./h", "http://a/b/c/g/h"},
      {b, "g/../h", "http://a/b/c/h"},
      {b, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {b, "g;x=1/../y", "http://a/b/c/y"},
      {b, "g?y/./x", "http://a/b/c/g?y/./x"},
      {b, "g?y/../x", "http://a/b/c/g?y/../x"},
      {b, "g#s/./x", "http://a/b/c/g#s/./x"},
      {b, "g#s/../x", "http://a/b/c/g#s/../x"},
      {b, "http:g", "http:g"},
      // The listing's own base: an empty reference or a lone fragment keeps path and query.
      {"https://rm:8089/ws/v1/cluster/apps?limit=1&states=A%2CB", "",
       "https://rm:8089/ws/v1/cluster/apps?limit=1&states=A%2CB"},
      {"https://rm:8089/ws/v1/cluster/apps?limit=1&states=A%2CB", "#part",
       "https://rm:8089/ws/v1/cluster/apps?limit=1&states=A%2CB#part"},
      {"https://rm:8089/ws/v1/cluster/apps?limit=1", "?", "https://rm:8089/ws/v1/cluster/apps?"},
      // The base's fragment never carries over.
      {"https://rm/a/b?q#f", "", "https://rm/a/b?q"},
      {"https://rm/a/b?q#f", "c", "https://rm/a/c"},
      // A base with an authority and an empty path merges under "/".
      {"https://rm", "g", "https://rm/g"},
      {"https://rm?q", "", "https://rm?q"},
      // Scheme-relative and absolute references drop everything of the base but what they lack.
      {"https://u:p@rm:8089/x?q", "//other/y/../z", "https://other/z"},
      {"https://rm/x", "HTTPS://Other/./y", "HTTPS://Other/y"},
      // Not a scheme by the grammar: a relative path whose first segment holds a colon.
      {"https://rm/x/y", "1x:z", "https://rm/x/1x:z"},
      {"https://rm/x/y", "a b:z", "https://rm/x/a b:z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveReference(c.base, c.reference), c.want)
        << "\"" << c.reference << "\" against " << c.base;
  }
}

TEST(SplitUriReference, AbsentAndEmptyComponentsDiffer) {
  struct Case {
    std::string text;
    std::optional<std::string> scheme, authority;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      // text, scheme, authority, path, query, fragment
      {"", {}, {}, "", {}, {}},
      {"?#", {}, {}, "", "", ""},
      {"//", {}, "", "", {}, {}},
      {"https://h:1/p?q#f", "https", "h:1", "/p", "q", "f"},
      {"g:h", "g", {}, "h", {}, {}},
      {"a?b?c#d#e", {}, {}, "a", "b?c", "d#e"},
      {"x#a?b", {}, {}, "x", {}, "a?b"},
      // A colon after a "/", or with nothing before it, starts no scheme.
      {"/p:q", {}, {}, "/p:q", {}, {}},
      {":x", {}, {}, ":x", {}, {}},
      {"s+.-1://h", "s+.-1", "h", "", {}, {}},
  };
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  for (const auto& c : cases) {
    UriParts parts = splitUriReference(c.text);
    EXPECT_EQ(text(parts.scheme), c.scheme) << c.text;
    EXPECT_EQ(text(parts.authority), c.authority) << c.text;
    EXPECT_EQ(parts.path, c.path) << c.text;
    EXPECT_EQ(text(parts.query), c.query) << c.text;
    EXPECT_EQ(text(parts.fragment), c.fragment) << c.text;
    EXPECT_EQ(joinUriParts(parts), c.text);
  }
}

TEST(RemoveDotSegments, AppliesDotSegmentsOnly) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"", ""},
      {"/", "/"},
      {"/..", "/"},
      {"/.", "/"},
      {"..", ""},
      {".", ""},
      {"a/..", "/"},
      {"/a//../b", "/a/b"},
      {"/a/.../b/..", "/a/.../"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"../../x/./y/", "x/y/"},
  };
  for (const auto& c : cases) EXPECT_EQ(removeDotSegments(c.path), c.want) << c.path;
}

}  // namespace
