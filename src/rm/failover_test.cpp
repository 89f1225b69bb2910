// SPDX-License-Identifier: Apache-2.0
#include "rm/failover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one host does when asked: answers, cannot be reached, or fails after a connection.
enum class Outcome { kAnswers, kUnreachable, kFails };

// Plays one host's part as the `ask` callback. The error texts start with the URL, as
// HttpExchange's do, so the table can tell an exchange's own error from the joined one.
Result<ResponseHead> outcome(Outcome o, const std::string& host) {
  std::string prefix = "GET \"https://" + host + ":8089/ws\": ";
  switch (o) {
    case Outcome::kAnswers: {
      ResponseHead head;
      // A redirect rather than a 200: firstReachable never looks at the code, so this counts as an
      // answer too.
      head.code = 307;
      return head;
    }
    case Outcome::kUnreachable:
      // The bare reason is the cause beneath the URL prefix. When several hosts fail,
      // firstReachable takes only that cause, which gives "rm0: no route to rm0" without the URL.
      return fail(Error::wrap(prefix, Error("no route to " + host, ErrorKind::kBadConnection)));
    case Outcome::kFails:
      // Not marked kBadConnection, so isUnreachable is false and the search ends here.
      return fail(prefix + "SSL certificate problem");
  }
  return fail("unreachable code");
}

TEST(FirstReachable, AsksInOrderUntilOneCanBeReached) {
  using enum Outcome;
  struct Case {
    std::vector<Outcome> outcomes;
    std::size_t asked;      // how many hosts were asked
    std::string wantError;  // empty: the last one asked answered
  };
  const Case cases[] = {
      {{kAnswers}, 1, ""},
      {{kAnswers, kAnswers}, 1, ""},
      {{kUnreachable, kAnswers}, 2, ""},
      {{kUnreachable, kUnreachable, kAnswers}, 3, ""},
      // A failure once connected is final, and so is any answer, whatever follows.
      {{kFails, kAnswers}, 1, "GET \"https://rm0:8089/ws\": SSL certificate problem"},
      {{kUnreachable, kFails, kAnswers}, 2, "GET \"https://rm1:8089/ws\": SSL certificate problem"},
      {{kUnreachable, kUnreachable},
       2,
       "no ResourceManager could be reached: rm0: no route to rm0; rm1: no route to rm1"},
      {{kUnreachable, kUnreachable, kUnreachable},
       3,
       "no ResourceManager could be reached: rm0: no route to rm0; rm1: no route to rm1; rm2: "
       "no route to rm2"},
      // One host: its error comes back as the exchange made it.
      {{kUnreachable}, 1, "GET \"https://rm0:8089/ws\": no route to rm0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hosts;
    // Names follow the index, so hosts[1] is "rm1" in the wanted texts.
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) hosts.push_back("rm" + std::to_string(i));
    std::vector<std::size_t> asked;
    auto chosen = firstReachable(hosts, [&](std::size_t i) {
      asked.push_back(i);
      return outcome(c.outcomes[i], hosts[i]);
    });
    // Comparing the indexes themselves, {0, 1} for two hosts asked, also catches a host skipped,
    // repeated or asked out of order, which a bare count would miss.
    std::vector<std::size_t> wantAsked;
    for (std::size_t i = 0; i < c.asked; ++i) wantAsked.push_back(i);
    EXPECT_EQ(asked, wantAsked) << c.wantError;
    if (c.wantError.empty()) {
      ASSERT_TRUE(chosen) << chosen.error().message();
      // The host that answered is the last one asked: after two unreachable hosts, asked is 3 and
      // the index 2.
      EXPECT_EQ(chosen->index, c.asked - 1);
      EXPECT_EQ(chosen->head.code, 307);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message(), c.wantError);
    }
  }
}

// With a single host the error is moved through whole, so its cause and kind must survive as well
// as its text.
TEST(FirstReachable, OneHostsErrorKeepsItsCause) {
  auto chosen =
      firstReachable({"rm0"}, [](std::size_t) { return outcome(Outcome::kUnreachable, "rm0"); });
  ASSERT_FALSE(chosen);
  // Must stop the test here, since the next check dereferences the cause.
  ASSERT_NE(chosen.error().cause(), nullptr);
  EXPECT_EQ(chosen.error().cause()->message(), "no route to rm0");
  EXPECT_TRUE(isUnreachable(chosen.error()));
}

}  // namespace
