// SPDX-License-Identifier: Apache-2.0
#include "console/instant.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>

namespace {

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const int64_t kMonoOrigin = monotonicNanos() - 1;

// True when `path` holds zone data (a TZif file). glibc, handed anything else, makes up a zone
// from the text, which would print an invented offset and abbreviation.
bool isZoneFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4];
  bool ok = ::read(fd, magic, sizeof magic) == 4 && std::string_view(magic, 4) == "TZif";
  ::close(fd);
  return ok;
}

std::string zoneFileFor(const char* tz) {
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return {};
  if (name.front() == '/') return std::string(name);
  // A zone name never climbs out of the zone directory.
  if (name.find("..") != std::string_view::npos) return {};
  return "/usr/share/zoneinfo/" + std::string(name);
}

bool zoneChosen = false;

void chooseZone() {
  if (zoneChosen) return;
  zoneChosen = true;
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    // The system setting; glibc falls back to UTC when it cannot load it.
    ::tzset();
    return;
  }
  std::string file = zoneFileFor(tz);
  if (!file.empty() && isZoneFile(file)) {
    ::setenv("TZ", (":" + file).c_str(), 1);
  } else {
    ::setenv("TZ", "UTC0", 1);
  }
  ::tzset();
}

struct Civil {
  long long year;
  int month, day, hour, minute, second;
};

// Days since 1970-01-01 to the proleptic Gregorian date, counted in 400-year eras of 146,097
// days that begin on March 1st, so that the leap day falls at the end of an era's year.
Civil civilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days + 719468;  // days from 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;  // month from March = 0
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const int secOfDay = static_cast<int>(rest);
  return {year, month, day, secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60};
}

int64_t secondsFromCivil(const tm& c) {
  const long long y = static_cast<long long>(c.tm_year) + 1900 - (c.tm_mon < 2 ? 1 : 0);
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yearOfEra = y - era * 400;
  const long long mp = c.tm_mon < 2 ? c.tm_mon + 10 : c.tm_mon - 2;
  const long long dayOfYear = (153 * mp + 2) / 5 + c.tm_mday - 1;
  const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const long long days = era * 146097 + dayOfEra - 719468;
  return days * 86400 + c.tm_hour * 3600 + c.tm_min * 60 + c.tm_sec;
}

struct ZoneState {
  long offset = 0;  // seconds east of UTC
  std::string abbreviation;
};

// The offset and abbreviation in force at the POSIX instant `secs`. Zones with leap-second data
// count the inserted seconds in their time_t, so glibc reads `secs` as a moment some 27 seconds
// earlier and shows a wall time that is that much behind. The clock, like POSIX time, has no leap
// seconds; what the zone has to give is only its offset and name. So the time_t handed to glibc is
// moved forward by the leap seconds it subtracts until it names the same moment as `secs`, which
// also keeps a change of offset at its own instant. A plain zone agrees at the first try.
ZoneState zoneAt(int64_t secs) {
  ZoneState zone{0, "UTC"};
  int64_t probe = secs;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const time_t t = static_cast<time_t>(probe);
    tm local{};
    if (::localtime_r(&t, &local) == nullptr) return zone;
    zone.offset = local.tm_gmtoff;
    zone.abbreviation = local.tm_zone != nullptr ? local.tm_zone : "";
    // An inserted second shows as :60, which counts here as the next minute's first second.
    const int64_t behind = secs - (secondsFromCivil(local) - local.tm_gmtoff);
    if (behind == 0) break;
    probe += behind;
  }
  return zone;
}

// "+hhmm" or "-hhmm".
std::string formatOffset(long seconds) {
  char sign = seconds < 0 ? '-' : '+';
  long magnitude = seconds < 0 ? -seconds : seconds;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, magnitude / 3600 % 100, magnitude / 60 % 60);
  return buf;
}

// The fraction of `nanos` (below `unit`) as decimals without trailing zeros, point included.
std::string fraction(uint64_t rest, uint64_t unit) {
  std::string digits;
  for (uint64_t u = unit / 10; u > 0 && rest > 0; u /= 10) {
    digits.push_back(static_cast<char>('0' + rest / u));
    rest %= u;
  }
  return digits.empty() ? digits : "." + digits;
}

}  // namespace

Instant takeInstant() {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  return Instant{static_cast<int64_t>(wall.tv_sec), static_cast<int32_t>(wall.tv_nsec),
                 monotonicNanos() - kMonoOrigin, true};
}

int64_t elapsedNanos(const Instant& start, const Instant& end) {
  int64_t d;
  if (__builtin_sub_overflow(end.mono, start.mono, &d)) {
    return end.mono > start.mono ? std::numeric_limits<int64_t>::max()
                                 : std::numeric_limits<int64_t>::min();
  }
  return d;
}

void resetTimeZone() { zoneChosen = false; }

std::string formatInstant(const Instant& t) {
  chooseZone();
  const ZoneState zone = zoneAt(t.wallSec);
  const Civil c = civilFromSeconds(t.wallSec + zone.offset);

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string text = buf;
  text += fraction(static_cast<uint64_t>(t.wallNsec), 1'000'000'000);
  std::string offset = formatOffset(zone.offset);
  text += " " + offset + " ";
  text += zone.abbreviation.empty() ? offset : zone.abbreviation;

  if (t.hasMono) {
    uint64_t magnitude = t.mono < 0 ? 0 - static_cast<uint64_t>(t.mono)
                                    : static_cast<uint64_t>(t.mono);
    std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", t.mono < 0 ? '-' : '+',
                  static_cast<unsigned long long>(magnitude / 1'000'000'000),
                  static_cast<unsigned long long>(magnitude % 1'000'000'000));
    text += buf;
  }
  return text;
}

std::string formatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string sign = nanos < 0 ? "-" : "";
  uint64_t d = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);

  constexpr uint64_t kUs = 1'000, kMs = 1'000'000, kS = 1'000'000'000;
  if (d < kUs) return sign + std::to_string(d) + "ns";
  if (d < kMs) return sign + std::to_string(d / kUs) + fraction(d % kUs, kUs) + "\xC2\xB5s";
  if (d < kS) return sign + std::to_string(d / kMs) + fraction(d % kMs, kMs) + "ms";

  std::string text = sign;
  uint64_t secs = d / kS;
  if (secs >= 3600) text += std::to_string(secs / 3600) + "h";
  if (secs >= 60) text += std::to_string(secs / 60 % 60) + "m";
  text += std::to_string(secs % 60) + fraction(d % kS, kS) + "s";
  return text;
}
