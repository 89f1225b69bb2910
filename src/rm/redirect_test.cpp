// SPDX-License-Identifier: Apache-2.0
#include "rm/redirect.h"

#include <gtest/gtest.h>

namespace {

// Both RedirectTarget tests resolve against this URL. Its port, path and query show which parts of
// it a reference keeps: "?x=1" replaces the query alone, "apps2" the last segment and the query,
// "/other" the whole path and query, and "//mirror/apps" everything but the scheme.
const std::string kCurrent = "https://rm:8089/ws/v1/cluster/apps?finishedTimeEnd=1000&limit=1";

TEST(RedirectTarget, ResolvesAgainstCurrentUrl) {
  struct Case {
    std::string location;
    std::string request;  // as sent
    std::string referer;  // what the next hop names as its Referer
  };
  const Case cases[] = {
      // The empty reference and a lone fragment ask for the same resource again.
      {"", kCurrent, kCurrent},
      {"#part", kCurrent + "#part", kCurrent},
      {"?x=1", "https://rm:8089/ws/v1/cluster/apps?x=1", "https://rm:8089/ws/v1/cluster/apps?x=1"},
      {"apps2", "https://rm:8089/ws/v1/cluster/apps2", "https://rm:8089/ws/v1/cluster/apps2"},
      {"../../v2/./x/../apps", "https://rm:8089/ws/v2/apps", "https://rm:8089/ws/v2/apps"},
      {"/other", "https://rm:8089/other", "https://rm:8089/other"},
      {"//mirror/apps", "https://mirror/apps", "https://mirror/apps"},
      {"HTTPS://Mirror:9/a#f", "https://Mirror:9/a#f", "https://Mirror:9/a"},
      // User information never reaches the request nor a later Referer.
      {"https://u:p@mirror/a", "https://mirror/a", "https://mirror/a"},
      {"//u@mirror/a", "https://mirror/a", "https://mirror/a"},
  };
  // One parsed base serves all the cases, as redirectTarget() takes it by const reference. The
  // assertion must come first, because the loop dereferences the result.
  auto current = CurlUrl::parse(kCurrent);
  ASSERT_TRUE(current) << current.error().message();
  for (const auto& c : cases) {
    auto next = redirectTarget(*current, c.location);
    ASSERT_TRUE(next) << "\"" << c.location << "\": " << next.error().message();
    // The two texts part at the fragment: for "#part" the request text keeps it and the Referer
    // text drops it. User information is missing from both.
    EXPECT_EQ(next->requestText(), c.request) << "\"" << c.location << "\"";
    EXPECT_EQ(next->refererText(), c.referer) << "\"" << c.location << "\"";
  }
}

// The order of the checks decides the message. "http:g" has no host either, but the scheme is
// judged first, so it is reported as plain http; "https:x" passes the scheme check and then fails
// for its missing host.
TEST(RedirectTarget, RefusesOtherSchemesHostlessAndUnparsableTargets) {
  // redirectTarget() builds this prefix from the text of the current URL, so the test also needs
  // that text to equal kCurrent.
  const std::string prefix = "GET \"" + kCurrent + "\": ";
  struct Case {
    std::string location;
    std::string want;
  };
  const Case cases[] = {
      {"http://rm:8090/x",
       "refusing to follow a redirect from https to plain http: http://rm:8090/x"},
      {"HTTP://rm/x", "refusing to follow a redirect from https to plain http: HTTP://rm/x"},
      {"http:g", "refusing to follow a redirect from https to plain http: http:g"},
      {"ftp://rm/x", "unsupported protocol scheme \"ftp\" in redirect to ftp://rm/x"},
      {"g:h", "unsupported protocol scheme \"g\" in redirect to g:h"},
      {"https:/x", "no host in redirect to https:/x"},
      {"https:///x", "no host in redirect to https:///x"},
      {"https:x", "no host in redirect to https:x"},
      // The URL parser's own refusals, wrapped.
      {"https://rm:99999/", "parse URL \"https://rm:99999/\": "},
      {"/a b", "parse URL \"https://rm:8089/a b\": "},
      {"//a b/", "parse URL \"https://a b/\": "},
  };
  auto current = CurlUrl::parse(kCurrent);
  ASSERT_TRUE(current) << current.error().message();
  for (const auto& c : cases) {
    auto next = redirectTarget(*current, c.location);
    ASSERT_FALSE(next) << "\"" << c.location << "\": " << next->text();
    // Only the start is compared, since the parser's refusals go on with a reason that the table
    // leaves out.
    EXPECT_TRUE(next.error().message().starts_with(prefix + c.want)) << next.error().message();
  }
}

TEST(IsRedirect, OnlyTheFiveFollowedCodes) {
  for (long code : {301, 302, 303, 307, 308}) EXPECT_TRUE(isRedirect(code)) << code;
  // 0 is the code a ResponseHead holds before its final head ends; 300, 304, 305 and 306 lie among
  // the followed codes and must not be taken for them.
  for (long code : {0, 200, 300, 304, 305, 306, 309, 399}) EXPECT_FALSE(isRedirect(code)) << code;
}

}  // namespace
