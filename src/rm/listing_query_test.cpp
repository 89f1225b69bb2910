// SPDX-License-Identifier: Apache-2.0
#include "rm/listing_query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Compares the built queries and URLs as text, so key order, escapes and joining are all pinned,
// and checks that bad cut-offs and endpoints give errors. No request is sent. "states" sorts last,
// so the query cases spell out only what precedes it and this constant completes them.
constexpr const char* kStates = "states=FINISHED%2CKILLED%2CFAILED";

TEST(ListingQuery, BuildsKeysInByteOrderWithEscapedCommas) {
  struct Case {
    uint64_t until;
    int64_t batch;
    std::string want;
  };
  // The batch is written as given, zero and negative values included. The largest accepted cut-off
  // ends in 551000, not 551615, because the division by 1000 drops the remainder.
  const Case cases[] = {
      {1000000000, 1000, "finishedTimeEnd=1000000000000&limit=1000&"},
      {1, 1, "finishedTimeEnd=1000&limit=1&"},
      {1, 0, "finishedTimeEnd=1000&limit=0&"},
      {1, -5, "finishedTimeEnd=1000&limit=-5&"},
      {std::numeric_limits<uint64_t>::max() / 1000, std::numeric_limits<int64_t>::max(),
       "finishedTimeEnd=18446744073709551000&limit=9223372036854775807&"},
      {42, std::numeric_limits<int64_t>::min(),
       "finishedTimeEnd=42000&limit=-9223372036854775808&"},
  };
  for (const auto& c : cases) {
    auto query = listingQuery(c.until, c.batch);
    ASSERT_TRUE(query) << query.error().message();
    EXPECT_EQ(*query, c.want + kStates) << c.until << " " << c.batch;
  }
}

TEST(ListingQuery, RefusesCutOffWhoseMillisecondsOverflow) {
  // The first value is one past the limit: 18446744073709552 times 1000 would wrap to 384.
  for (uint64_t until :
       {std::numeric_limits<uint64_t>::max() / 1000 + 1, std::numeric_limits<uint64_t>::max()}) {
    auto query = listingQuery(until, 1000);
    ASSERT_FALSE(query) << *query;
    EXPECT_NE(query.error().message().find("do not fit in 64 bits"), std::string::npos);
  }
}

TEST(ListingQuery, EscapesQueryComponents) {
  // A literal "+" must become %2B, since a bare one stands for a space. The NUL case needs the
  // explicit length, as a plain "\0" would convert to an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"FINISHED,KILLED,FAILED", "FINISHED%2CKILLED%2CFAILED"},
      {"azAZ09-._~", "azAZ09-._~"},
      {"a b", "a+b"},
      {"/?&=+%", "%2F%3F%26%3D%2B%25"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {std::string("\0", 1), "%00"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeQueryComponent(in), want) << in;
}

TEST(ListingUrl, SetsQueryOnEndpoint) {
  auto url = listingUrl("https://rm.example:8089/ws/v1/cluster/apps", 1000000000, 1000);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url,
            "https://rm.example:8089/ws/v1/cluster/apps"
            "?finishedTimeEnd=1000000000000&limit=1000&states=FINISHED%2CKILLED%2CFAILED");
}

TEST(ListingUrl, FailsOnEndpointThatDoesNotParse) {
  // The cut-off and batch are valid, so only the endpoint can cause the failure; port 99999 is
  // above 65535.
  for (const char* endpoint : {"", "https://", "https://host:99999/x", "not a url"}) {
    EXPECT_FALSE(listingUrl(endpoint, 1, 1)) << endpoint;
  }
}

}  // namespace
