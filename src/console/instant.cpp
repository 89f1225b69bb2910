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
  time_t secs = static_cast<time_t>(t.wallSec);
  tm local{};
  ::localtime_r(&secs, &local);

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string text = buf;
  text += fraction(static_cast<uint64_t>(t.wallNsec), 1'000'000'000);
  std::string offset = formatOffset(local.tm_gmtoff);
  text += " " + offset + " ";
  text += (local.tm_zone != nullptr && *local.tm_zone != '\0') ? local.tm_zone : offset;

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
