// SPDX-License-Identifier: Apache-2.0
#include "store/store.h"

#include <gtest/gtest.h>

#include "settings/settings.h"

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
    auto password = Secret::reserve(64);
    ASSERT_TRUE(password.has_value());
    ASSERT_TRUE(password->append(c.password));
    s.password = std::move(*password);
    mysql::Config cfg = storeConfig();
    EXPECT_EQ(cfg.user, c.username);
    EXPECT_EQ(cfg.password, c.wantPassword);
    if (cfg.password) {
      // A view of the one buffer, not a copy of it.
      EXPECT_EQ(cfg.password->data(), s.password.view().data());
    }
    EXPECT_EQ(cfg.net, c.net);
    EXPECT_EQ(cfg.addr, c.addr);
    EXPECT_EQ(cfg.dbName, "mirn");
    EXPECT_EQ(cfg.answerRefusedGreeting, YSC_ALLOW_NATIVE_GREETING != 0);
    EXPECT_TRUE(cfg.requireAutocommit);
  }
  s = RunSettings{};
}
