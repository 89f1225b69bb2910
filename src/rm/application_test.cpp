// SPDX-License-Identifier: Apache-2.0
#include "rm/application.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> idsOf(const Applications& apps) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < apps.size(); ++i) ids.emplace_back(apps[i].AppId);
  return ids;
}

void setId(Applications& apps, std::size_t index, std::string_view id) {
  apps.beginId(index);
  apps.appendToId(id.data(), id.size());
  ASSERT_TRUE(apps.endId());
}

TEST(Applications, IdsWrittenInAnyOrderReadBack) {
  Applications apps;
  for (int i = 0; i < 5; ++i) apps.pushEmpty();
  setId(apps, 1, "one");
  setId(apps, 3, "three");
  setId(apps, 1, "uno");        // not the last written: the new id goes elsewhere
  setId(apps, 3, "tres");       // the last written: its room is taken again
  setId(apps, 3, "drei drei");  // and again, longer
  setId(apps, 4, "");
  EXPECT_EQ(idsOf(apps), (std::vector<std::string>{"", "uno", "", "drei drei", ""}));

  // An id appended in pieces, holding any bytes.
  apps.beginId(0);
  for (std::string_view piece :
       {std::string_view("a"), std::string_view("\0b", 2), std::string_view("\xFF")}) {
    apps.appendToId(piece.data(), piece.size());
  }
  ASSERT_TRUE(apps.endId());
  EXPECT_EQ(apps[0].AppId, std::string_view("a\0b\xFF", 4));
  EXPECT_EQ(apps[3].AppId, "drei drei");
}

TEST(Applications, ShrinkAndGrowAcrossPages) {
  Applications apps;
  for (int i = 0; i < 9000; ++i) {
    apps.pushEmpty();
    setId(apps, apps.size() - 1, std::to_string(i));
  }
  apps.truncate(4097);
  apps.truncate(5000);  // growing is not truncate's business
  ASSERT_EQ(apps.size(), 4097u);
  for (int i = 0; i < 4000; ++i) apps.pushEmpty();
  EXPECT_EQ(apps[4095].AppId, "4095");
  EXPECT_EQ(apps[4096].AppId, "4096");
  EXPECT_EQ(apps[4097].AppId, "");
  EXPECT_EQ(apps[8096].AppId, "");

  apps.clear();
  EXPECT_TRUE(apps.empty());
  apps.pushEmpty();
  EXPECT_EQ(apps[0].AppId, "");
  setId(apps, 0, "x");
  EXPECT_EQ(idsOf(apps), (std::vector<std::string>{"x"}));
}

TEST(Applications, BufferLimit) {
  // The shared empty id takes 4 bytes, "abc" 4 + 3, so a second id has 16 - 11 - 4 = 1 byte.
  Applications apps(16);
  apps.pushEmpty();
  apps.pushEmpty();
  setId(apps, 0, "abc");
  apps.beginId(1);
  apps.appendToId("d", 1);
  apps.appendToId("e", 1);
  EXPECT_FALSE(apps.endId());
  EXPECT_EQ(idsOf(apps), (std::vector<std::string>{"abc", ""}));
  // The refused id's room is free again, up to the limit exactly.
  setId(apps, 1, "d");
  EXPECT_EQ(idsOf(apps), (std::vector<std::string>{"abc", "d"}));
}

TEST(Applications, EqualityIsByIdsInOrder) {
  Applications built;
  built.pushEmpty();
  built.pushEmpty();
  setId(built, 0, "old");
  setId(built, 1, "b");
  setId(built, 0, "a");
  EXPECT_EQ(built, (Applications{"a", "b"}));
  EXPECT_NE(built, (Applications{"b", "a"}));
  EXPECT_NE(built, (Applications{"a"}));
  EXPECT_NE(built, (Applications{"a", "b", ""}));
  EXPECT_EQ(Applications{}, Applications{});
  EXPECT_NE(Applications{}, Applications{""});
}

TEST(Applications, Move) {
  Applications from{"a", "b"};
  Applications to(std::move(from));
  EXPECT_EQ(idsOf(to), (std::vector<std::string>{"a", "b"}));
  Applications other{"c"};
  other = std::move(to);
  EXPECT_EQ(idsOf(other), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
