#include "store/store.h"

#include <gtest/gtest.h>

#include "settings/settings.h"

TEST(StoreConfig, FollowsTheRunSettings) {
  const struct {
    RunSettings settings;
    std::string net, addr;
    std::optional<std::string> password;
  } cases[] = {
      {{"", "yarn", false, "pw"}, "tcp", "localhost:3306", "pw"},
      {{"/run/my:sql@(x)/s.sock", "u:@/()", false, "p:@/()"}, "unix", "/run/my:sql@(x)/s.sock",
       "p:@/()"},
      {{"/s", "yarn", false, ""}, "unix", "/s", std::nullopt},
      {{"", "", false, "typed"}, "tcp", "localhost:3306", "typed"},
  };
  for (const auto& c : cases) {
    runSettings() = c.settings;
    mysql::Config cfg = storeConfig();
    EXPECT_EQ(cfg.user, c.settings.username);
    EXPECT_EQ(cfg.password, c.password);
    EXPECT_EQ(cfg.net, c.net);
    EXPECT_EQ(cfg.addr, c.addr);
    EXPECT_EQ(cfg.dbName, "mirn");
  }
  runSettings() = RunSettings{};
}
