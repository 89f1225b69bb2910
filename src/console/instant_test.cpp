// SPDX-License-Identifier: Apache-2.0
#include "console/instant.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

TEST(FormatDuration, EachRow) {
  const struct {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {2'000, "2\xC2\xB5s"},
      {12'500, "12.5\xC2\xB5s"},
      {999'999, "999.999\xC2\xB5s"},
      {3'000'000, "3ms"},
      {152'123'456, "152.123456ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {61'250'000'000, "1m1.25s"},
      {123'000'000'001, "2m3.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {93'784'500'000'000, "26h3m4.5s"},
      {-1'500'000'000, "-1.5s"},
      {-850, "-850ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.nanos), c.text) << c.nanos;
}

class FormatInstant : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    resetTimeZone();
  }
  void useZone(const char* tz) {
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    resetTimeZone();
  }

 private:
  std::optional<std::string> saved_ =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(FormatInstant, ZonesFractionsAndMonotonicPart) {
  // 2025-03-14 08:26:53 UTC and 2025-07-01 12:00:00 UTC.
  const int64_t march = 1741940813, july = 1751371200;
  const struct {
    const char* tz;
    Instant t;
    const char* text;
  } cases[] = {
      {"Europe/Berlin", {march, 589'790'000, 12'345'678'901, true},
       "2025-03-14 09:26:53.58979 +0100 CET m=+12.345678901"},
      {"Europe/Berlin", {july, 0, 1, true}, "2025-07-01 14:00:00 +0200 CEST m=+0.000000001"},
      {"America/New_York", {march, 500'000'000, 0, false}, "2025-03-14 04:26:53.5 -0400 EDT"},
      {"Asia/Kolkata", {march, 1, 0, false}, "2025-03-14 13:56:53.000000001 +0530 IST"},
      {"America/Sao_Paulo", {july, 0, 0, false}, "2025-07-01 09:00:00 -0300 -03"},
      {"UTC", {march, 0, -1'500'000'000, true}, "2025-03-14 08:26:53 +0000 UTC m=-1.500000000"},
      {"", {march, 0, 0, false}, "2025-03-14 08:26:53 +0000 UTC"},
      // Names that load no zone fall back to UTC rather than to a zone made up from the text.
      {"No/Such_Zone", {march, 0, 0, false}, "2025-03-14 08:26:53 +0000 UTC"},
      {"EST+5", {march, 0, 0, false}, "2025-03-14 08:26:53 +0000 UTC"},
      {"../../etc/passwd", {march, 0, 0, false}, "2025-03-14 08:26:53 +0000 UTC"},
      {"/usr/share/zoneinfo/Europe/Berlin", {march, 0, 0, false},
       "2025-03-14 09:26:53 +0100 CET"},
  };
  for (const auto& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(formatInstant(c.t), c.text) << "TZ=" << c.tz;
  }
}

// Zone data with leap seconds counts them in its time values; the wall time shown must still be
// the instant plus the zone's offset, in the zone's own name and the other spellings of it.
TEST_F(FormatInstant, LeapSecondZonesShowTheOffsetAppliedToTheInstant) {
  const struct {
    const char* zone;
    int64_t secs;
    const char* text;
  } cases[] = {
      {"UTC", 1751371200, "2025-07-01 12:00:00 +0000 UTC"},
      {"UTC", 1483228799, "2016-12-31 23:59:59 +0000 UTC"},  // before an inserted second
      {"UTC", 1483228800, "2017-01-01 00:00:00 +0000 UTC"},  // after it
      {"UTC", 78796800, "1972-07-01 00:00:00 +0000 UTC"},    // after the first one
      {"UTC", 0, "1970-01-01 00:00:00 +0000 UTC"},
      {"Europe/Berlin", 1751371200, "2025-07-01 14:00:00 +0200 CEST"},
      {"Europe/Berlin", 1741940813, "2025-03-14 09:26:53 +0100 CET"},
      // Summer time begins and ends at its own instant, not 27 seconds later.
      {"Europe/Berlin", 1711846799, "2024-03-31 01:59:59 +0100 CET"},
      {"Europe/Berlin", 1711846800, "2024-03-31 03:00:00 +0200 CEST"},
      {"Europe/Berlin", 1729990799, "2024-10-27 02:59:59 +0200 CEST"},
      {"Europe/Berlin", 1729990800, "2024-10-27 02:00:00 +0100 CET"},
      {"America/New_York", 1751371200, "2025-07-01 08:00:00 -0400 EDT"},
      {"Asia/Kolkata", 1483228800, "2017-01-01 05:30:00 +0530 IST"},
  };
  for (const char* prefix : {"", "right/", "posix/", "/usr/share/zoneinfo/right/"}) {
    // The posix/ copies of the plain zones are gone from Debian 13's time zone packages.
    if (prefix == std::string_view("posix/") &&
        !std::filesystem::exists("/usr/share/zoneinfo/posix")) {
      continue;
    }
    for (const auto& c : cases) {
      const std::string tz = std::string(prefix) + c.zone;
      useZone(tz.c_str());
      EXPECT_EQ(formatInstant(Instant{c.secs, 0, 0, false}), c.text) << "TZ=" << tz;
    }
  }
}

TEST(Instant, MonotonicReadingsStartAfterTheOrigin) {
  Instant a = takeInstant();
  Instant b = takeInstant();
  EXPECT_TRUE(a.hasMono);
  EXPECT_GT(a.mono, 0);
  EXPECT_GE(elapsedNanos(a, b), 0);
  EXPECT_EQ(elapsedNanos(Instant{0, 0, std::numeric_limits<int64_t>::min(), true},
                         Instant{0, 0, std::numeric_limits<int64_t>::max(), true}),
            std::numeric_limits<int64_t>::max());
}
