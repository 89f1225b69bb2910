// SPDX-License-Identifier: Apache-2.0
#include "rm/listing_decoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rm/piece_source.h"

namespace {

using Ids = std::vector<std::string>;

Ids idsOf(const Applications& apps) {
  Ids ids;
  for (std::size_t i = 0; i < apps.size(); ++i) ids.emplace_back(apps[i].AppId);
  return ids;
}

std::string readFixture(const std::string& name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "../../tests/fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DecodeApplications, Listings) {
  struct Case {
    std::string body;
    Ids want;
  };
  const Case cases[] = {
      {R"({"apps":null})", {}},
      {R"({"apps":{}})", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"apps":{"app":null}})", {}},
      {R"({"apps":{"app":[]}})", {}},
      {" \t\r\n{\"apps\":{\"app\":[{\"id\":\"a\"}]}}\r\n\t ", {"a"}},
      {R"({"apps":{"app":[{"id":"a"},{"id":"b"},{"id":"a"}]}})", {"a", "b", "a"}},
      // Names match exactly or under simple case folding, the long s included.
      {R"({"Apps":{"App":[{"ID":"x"}]}})", {"x"}},
      {R"({"APPS":{"aPp":[{"iD":"x"},{"Id":"y"}]}})", {"x", "y"}},
      {"{\"app\xC5\xBF\":{\"app\":[{\"id\":\"x\"}]}}", {"x"}},
      {R"({"app\u017f":{"app":[{"id":"x"}]}})", {"x"}},
      {R"({"apps ":{"app":[{"id":"x"}]},"aps":{"app":[{"id":"y"}]}})", {}},
      // Nulls and missing members inside the list give records with an empty id.
      {R"({"apps":{"app":[null,{"id":null},{},{"id":"c"}]}})", {"", "", "", "c"}},
      // Everything else is skipped, whatever its type.
      {R"({"x":[1,-2.5e3,true,false,null,{"id":"no"}],"apps":{"total":3,"app":[{"user":"u",)"
       R"("id":"a","resources":{"id":"no","app":[{"id":"no"}]},"tags":["id"]}]},"app":[]})",
       {"a"}},
      {R"({"apps":{"app":[{"id":"q\"b\\s\/\u00e9\ud83d\ude00\n\t"}]}})",
       {"q\"b\\s/\xC3\xA9\xF0\x9F\x98\x80\n\t"}},
      // Repeated members apply in order, each decoded into what the earlier ones left.
      {R"({"apps":{"app":[{"id":"a","id":"b"}]}})", {"b"}},
      {R"({"apps":{"app":[{"id":"a","id":null}]}})", {"a"}},
      {R"({"apps":{"app":[{"id":"a"}],"app":[{"id":"b"},{"id":"c"}]}})", {"b", "c"}},
      {R"({"apps":{"app":[{"id":"a"},{"id":"b"}]},"apps":{"app":[{}]}})", {"a"}},
      {R"({"apps":{"app":[{"id":"a"}]},"apps":null})", {"a"}},
      {R"({"apps":{"app":[{"id":"a"}]},"apps":{}})", {"a"}},
      {R"({"apps":{"app":[{"id":"a"}],"app":null}})", {}},
      {R"({"apps":{"app":[{"id":"a","id":"bb","id":"c"}]}})", {"c"}},
      {R"({"apps":{"app":[{"id":"a"},{"id":"b"}],"app":[{"id":"x"},{}]}})", {"x", "b"}},
      {R"({"apps":{"app":[{"id":"a"},{"id":"b"}],"app":[null,{"id":"y"},{"id":"z"}]}})",
       {"a", "y", "z"}},
      {R"({"apps":{"app":[{"id":"a"},{"id":"b"}],"app":[{"id":"x","id":"xx"},{"id":null}]}})",
       {"xx", "b"}},
      {R"({"apps":{"app":[{"id":"a"}],"app":null,"app":[{},{"id":"b"}]}})", {"", "b"}},
      // Escaped names match as decoded; numbers follow the grammar alone, whatever their range.
      {R"({"\u0061pps":{"ap\u0070":[{"\u0069\u0044":"x"}]}})", {"x"}},
      {R"({"big":1e400,"apps":{"app":[{"n":-0.0E-0,"id":"a","m":[1E+999]}]}})", {"a"}},
  };
  for (const auto& c : cases) {
    auto apps = decodeApplications(c.body);
    ASSERT_TRUE(apps) << c.body << ": " << apps.error().message();
    EXPECT_EQ(idsOf(*apps), c.want) << c.body;
  }
}

TEST(DecodeApplications, Failures) {
  struct Case {
    std::string body;
    std::string want;  // part of the error text
  };
  const std::string kType = "cannot decode";
  const std::string kSyntax = "parse error";
  const Case cases[] = {
      // Wrong types at each level fail the whole listing.
      {"[]", kType},
      {R"("apps")", kType},
      {"1", kType},
      {"true", kType},
      {R"({"apps":[]})", kType},
      {R"({"apps":"x"})", kType},
      {R"({"apps":1})", kType},
      {R"({"apps":{"app":{}}})", kType},
      {R"({"apps":{"app":"x"}})", kType},
      {R"({"apps":{"app":[{"id":"a"},1]}})", kType},
      {R"({"apps":{"app":["x"]}})", kType},
      {R"({"apps":{"app":[[]]}})", kType},
      {R"({"apps":{"app":[{"id":"a"},{"id":1}]}})", kType},
      {R"({"apps":{"app":[{"id":true}]}})", kType},
      {R"({"apps":{"app":[{"id":{}}]}})", kType},
      {R"({"apps":{"app":[{"id":["a"]}]}})", kType},
      // Not exactly one value.
      {"", kSyntax},
      {" \r\n\t", kSyntax},
      {"{} x", kSyntax},
      {"{}{}", kSyntax},
      {"{},", kSyntax},
      {std::string("{}\0", 3), kSyntax},
      {"{}\f", kSyntax},
      {"{} // comment", kSyntax},
      {"/* comment */ {}", kSyntax},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {"\xEF{}", kSyntax},
      // Syntax errors anywhere, in skipped members too, and they win over a type error.
      {R"({"apps":null)", kSyntax},
      {R"({"skip":[1,2,]})", kSyntax},
      {R"({"skip":tru})", kSyntax},
      {R"({"skip":"\x"})", kSyntax},
      {R"({"skip":"\u00"})", kSyntax},
      {R"({"skip":01})", kSyntax},
      {"{\"skip\":\"tab\there\"}", kSyntax},
      {R"({'apps':null})", kSyntax},
      {R"({"apps":null,})", kSyntax},
      {R"({"apps":[],"x":})", kSyntax},
      // Control bytes and bad escapes stay errors, in ids and skipped members alike.
      {"{\"apps\":{\"app\":[{\"id\":\"a\x01\"}]}}", kSyntax},
      {"{\"skip\":\"\xFF\x1F\",\"apps\":null}", kSyntax},
      {R"({"apps":{"app":[{"id":"\ud800\x"}]}})", kSyntax},
      {"{\"apps\":{\"app\":[{\"id\":\"\xC3", kSyntax},
      {R"({"apps":{"app":[{"id":1}]},"skip":"\u12"})", kSyntax},
  };
  for (const auto& c : cases) {
    auto apps = decodeApplications(c.body);
    ASSERT_FALSE(apps) << c.body << " gave " << apps->size() << " applications";
    EXPECT_NE(apps.error().message().find(c.want), std::string::npos)
        << c.body << ": " << apps.error().message();
  }
}

TEST(DecodeApplications, ErrorTextsNameTheOffset) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"apps":{"app":[{"id":1}]}})",
       R"(json: cannot decode a number into "apps.app.id", which must be a string (offset 22))"},
      {R"({"apps":[]})",
       R"(json: cannot decode an array into "apps", which must be an object (offset 8))"},
      {R"({"apps":nul})",
       "json: parse error at offset 11: unexpected character '}', expected the literal null"},
      {"{\"apps\":{\"app\":[{\"id\":\"a\xFF\x7F\x01\"}]}}",
       "json: parse error at offset 26: byte 0x01 inside a string (control characters must be "
       "escaped)"},
  };
  for (const auto& c : cases) {
    // The same text whether the body arrives whole or byte by byte.
    for (std::size_t step : {c.body.size(), std::size_t{1}}) {
      PieceSource source(c.body, step);
      auto apps = decodeApplications(source);
      ASSERT_FALSE(apps) << c.body;
      EXPECT_EQ(apps.error().message(), c.want) << c.body << " step " << step;
    }
  }
}

// A lone surrogate escape or bytes that are not UTF-8, in a skipped member or in an id, must not
// make the listing unreadable: the ResourceManager would list the same application at every run.
// Each lone surrogate and each maximal invalid subpart reads as U+FFFD.
TEST(DecodeApplications, InvalidTextDecodesToReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string body;
    Ids want;
  };
  const Case cases[] = {
      // In skipped names and values.
      {R"({"skip":"\uDEAD","apps":{"app":[{"name":"\ud800","id":"a"}]}})", {"a"}},
      {R"({"skip":"\udc00\ud800","apps":{"app":[{"id":"a"}]}})", {"a"}},
      {"{\"sk\xFFip\":1,\"apps\":{\"app\":[{\"na\xC0\x80me\":\"\xED\xA0\x80\",\"id\":\"a\"}]}}",
       {"a"}},
      {"{\"\xFF\":1,\"\xF0\x9F\x98\":[\"\xF4\x90\x80\x80\"],\"apps\":{\"app\":[{\"id\":\"a\"}]}}",
       {"a"}},
      // In ids.
      {R"({"apps":{"app":[{"id":"\ud800"},{"id":"\udc00"},{"id":"a\ud800\u0041"}]}})",
       {r, r, "a" + r + "A"}},
      {R"({"apps":{"app":[{"id":"x\ud83d"},{"id":"\ud83d\ude00"}]}})",
       {"x" + r, "\xF0\x9F\x98\x80"}},
      {"{\"apps\":{\"app\":[{\"id\":\"app\xFF\"},{\"id\":\"\xC0\x80\"},"
       "{\"id\":\"\xE0\x80\x80\"}]}}",
       {"app" + r, r + r, r + r + r}},
      {"{\"apps\":{\"app\":[{\"id\":\"\xF0\x80\x80\"},{\"id\":\"\xF0\x9F\x98\"},"
       "{\"id\":\"\xF5\xFF\"}]}}",
       {r + r + r, r, r + r}},
      // A name with an invalid byte is no field name.
      {"{\"apps\":{\"app\":[{\"id\\ud800\":\"a\",\"i\xFF\":\"b\"}]}}", {""}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      PieceSource source(c.body, step);
      auto apps = decodeApplications(source);
      ASSERT_TRUE(apps) << c.body << ": " << apps.error().message();
      EXPECT_EQ(idsOf(*apps), c.want) << c.body << " step " << step;
    }
  }
}

// Only the start of a member name is kept; a name longer than any spelling of a field matches
// nothing, however it begins.
TEST(DecodeApplications, LongMemberNames) {
  const std::string tail(100000, 's');
  struct Case {
    std::string body;
    Ids want;
  };
  const Case cases[] = {
      {R"({"apps":{"app":[{"id":"a","id)" + tail + R"(":"b"}]}})", {"a"}},
      {R"({"apps)" + tail + R"(":{"app":[{"id":"a"}]}})", {}},
      {R"({"apps":{"app)" + tail + R"(":[{"id":"a"}]}})", {}},
      {"{\"app\xC5\xBF\":{\"app\":[{\"id\":\"a\"}]},\"app\xC5\xBFs\":{\"app\":[]}}", {"a"}},
      {R"({"app\u017f":{"app":[{"id":"a"}]},"app\u017f\u017f":{"app":[]}})", {"a"}},
      {R"({"x)" + tail + R"(":1,"apps":{"app":[{"id":"a"}]}})", {"a"}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      PieceSource source(c.body, step);
      auto apps = decodeApplications(source);
      ASSERT_TRUE(apps) << c.body.substr(0, 40) << ": " << apps.error().message();
      EXPECT_EQ(idsOf(*apps), c.want) << c.body.substr(0, 40) << " step " << step;
    }
  }
}

TEST(DecodeApplications, DeepNestingInSkippedMembers) {
  constexpr int kDepth = 200000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "null" + std::string(kDepth, '}');

  for (const auto& deep : {arrays, objects}) {
    auto apps = decodeApplications(R"({"skip":)" + deep + R"(,"apps":{"app":[{"id":"a"}]}})");
    ASSERT_TRUE(apps) << apps.error().message();
    EXPECT_EQ(idsOf(*apps), Ids{"a"});
    EXPECT_FALSE(decodeApplications(R"({"skip":)" + deep.substr(0, kDepth + 3)));
  }
}

TEST(DecodeApplications, BodyArrivingInPieces) {
  std::string body = R"({"apps":{"app":[{"id":"application_1"},{"name":"x","id":"\u00e9"}]}})";
  for (std::size_t step : {1, 2, 7}) {
    PieceSource source(body, step);
    auto apps = decodeApplications(source);
    ASSERT_TRUE(apps) << apps.error().message();
    EXPECT_EQ(idsOf(*apps), (Ids{"application_1", "\xC3\xA9"}));
  }
}

TEST(DecodeApplications, ReadFailureIsReturnedUnchanged) {
  // The cut-off text is also bad JSON; the read error is what counts.
  PieceSource source(R"({"apps":{"app":[{"id":"a"})", 4, /*failAtEnd=*/true);
  auto apps = decodeApplications(source);
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().message(), "connection reset");
  EXPECT_EQ(apps.error().kind(), ErrorKind::kSystem);
}

// Entries live in pages of a few thousand: a list that crosses pages, shrinks and grows again
// keeps exactly the ids its elements left.
TEST(DecodeApplications, LongLists) {
  auto list = [](int count, bool withIds) {
    std::string body = R"("app":[)";
    for (int i = 0; i < count; ++i) {
      if (i > 0) body += ",";
      body += withIds ? R"({"id":"a)" + std::to_string(i) + R"("})" : "{}";
    }
    return body + "]";
  };
  auto apps = decodeApplications(R"({"apps":{)" + list(10000, true) + "," + list(4097, false) +
                                 "," + list(9000, false) + "}}");
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 9000u);
  EXPECT_EQ((*apps)[0].AppId, "a0");
  EXPECT_EQ((*apps)[4095].AppId, "a4095");
  EXPECT_EQ((*apps)[4096].AppId, "a4096");
  EXPECT_EQ((*apps)[4097].AppId, "");
  EXPECT_EQ((*apps)[8191].AppId, "");
  EXPECT_EQ((*apps)[8999].AppId, "");
}

TEST(DecodeApplications, PublishedListing) {
  std::string body = readFixture("rm-apps-listing.json");
  ASSERT_FALSE(body.empty());
  auto apps = decodeApplications(body);
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(idsOf(*apps),
            (Ids{"application_1476912658570_0002", "application_1476912658570_0001"}));
}

TEST(DecodeApplications, PublishedListingInPieces) {
  std::string body = readFixture("rm-apps-listing.json");
  auto whole = decodeApplications(body);
  ASSERT_TRUE(whole) << whole.error().message();
  for (std::size_t step : {1, 3, 64}) {
    PieceSource source(body, step);
    auto apps = decodeApplications(source);
    ASSERT_TRUE(apps) << apps.error().message();
    EXPECT_EQ(idsOf(*apps), idsOf(*whole)) << "step " << step;
  }
}

TEST(MemberNameMatches, SimpleCaseFolding) {
  struct Case {
    std::string name;
    std::string field;
    bool want;
  };
  const Case cases[] = {
      {"apps", "apps", true},
      {"APPS", "apps", true},
      {"aPpS", "apps", true},
      {"app\xC5\xBF", "apps", true},  // U+017F LATIN SMALL LETTER LONG S
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // U+212A KELVIN SIGN
      {"\xE2\x84\xAA"
       "ey",
       "kex", false},
      {"app\xC5\xBF", "app", false},
      {"app", "apps", false},
      {"appss", "apps", false},
      {"", "id", false},
      {"i\xCC\x87"
       "d",
       "id", false},  // i with a combining dot: full folding only
      {"\xC4\xB0"
       "d",
       "id", false},  // U+0130: Turkic folding only
      {"\xC4\xB1"
       "d",
       "id", false},  // U+0131 dotless i has no folding
      {"\xEF\xBD\x89"
       "d",
       "id", false},  // fullwidth i
  };
  for (const auto& c : cases) EXPECT_EQ(memberNameMatches(c.name, c.field), c.want) << c.name;
}

}  // namespace
