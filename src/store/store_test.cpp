// SPDX-License-Identifier: Apache-2.0
#include "store/store.h"

#include <gtest/gtest.h>

#include "mysql/packets.h"
#include "settings/settings.h"

// Checks, without a server, how settings become a pool configuration and which session status
// values are refused. Both tests walk a table of cases; this one writes each case into the
// process-wide settings, so the rows reuse one object, and its last statement puts the defaults
// back.
TEST(StoreConfig, FollowsTheRunSettings) {
  const struct {
    std::string socketPath, username, password;
    std::string net, addr;
    std::optional<std::string> wantPassword;
  } cases[] = {
      {"", "yarn", "pw", "tcp", "localhost:3306", "pw"},
      {"/run/my:sql@(x)/s.sock", "u:@/()", "p:@/()", "unix", "/run/my:sql@(x)/s.sock", "p:@/()"},
      {"/s", "yarn", "", "unix", "/s", std::nullopt},
      {"", "", "typed", "tcp", "localhost:3306", "typed"},
  };
  RunSettings& s = runSettings();
  for (const auto& c : cases) {
    s.socketPath = c.socketPath;
    s.username = c.username;
    // Secret cannot be copied, so each case fills a new buffer and moves it in, which wipes and
    // frees the one before.
    auto password = Secret::reserve(64);
    ASSERT_TRUE(password.has_value());
    ASSERT_TRUE(password->append(c.password));
    s.password = std::move(*password);
    mysql::Config cfg = storeConfig();
    EXPECT_EQ(cfg.user, c.username);
    // Compares optionals: the "/s" case has an empty password and expects no value at all.
    EXPECT_EQ(cfg.password, c.wantPassword);
    if (cfg.password) {
      // A view of the one buffer, not a copy of it.
      EXPECT_EQ(cfg.password->data(), s.password.view().data());
    }
    EXPECT_EQ(cfg.net, c.net);
    EXPECT_EQ(cfg.addr, c.addr);
    EXPECT_EQ(cfg.dbName, "mirn");
    EXPECT_EQ(cfg.answerRefusedGreeting, YSC_ALLOW_NATIVE_GREETING != 0);
    EXPECT_EQ(cfg.acceptParsec, YSC_ALLOW_NATIVE_GREETING != 0);
    EXPECT_TRUE(cfg.checkStatus);
  }
  // The object outlives this test, so leftover values would reach later users; the assignment also
  // wipes and frees the last password.
  s = RunSettings{};
}

TEST(CheckAutocommit, RefusesSessionsWhoseChangesWouldNotLast) {
  constexpr std::string_view kAdvice =
      ", so the server would roll back its changes at disconnect: turn autocommit on for this "
      "account (init_connect) and on the server (autocommit in its configuration)";
  // Bits other than the two tested must not matter, as in the second row; the fourth row has both
  // faults, and autocommit is the one named.
  const struct {
    uint16_t status;
    std::string want;  // empty: accepted
  } cases[] = {
      {mysql::kServerStatusAutocommit, ""},
      {mysql::kServerStatusAutocommit | mysql::kServerMoreResultsExists | 0x4000, ""},
      {0, "autocommit is off for this session"},
      {mysql::kServerStatusInTrans, "autocommit is off for this session"},
      {mysql::kServerStatusAutocommit | mysql::kServerStatusInTrans,
       "a transaction is open in this session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto checked = checkAutocommit(c.status);
    if (c.want.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.want + std::string(kAdvice));
    }
  }
}
