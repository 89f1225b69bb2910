// SPDX-License-Identifier: Apache-2.0
// Instants and durations of the report, and their text forms. An instant carries the wall time
// and a monotonic reading; elapsed times come from the monotonic readings only, so a change of
// the wall clock during a run does not show in them.
#pragma once

#include <cstdint>
#include <string>

struct Instant {
  int64_t wallSec = 0;   // seconds since the UNIX epoch
  int32_t wallNsec = 0;  // 0 to 999,999,999
  // Nanoseconds since one nanosecond before program start, so a reading is never 0.
  int64_t mono = 0;
  bool hasMono = false;
};

Instant takeInstant();
// end.mono - start.mono, held to the signed 64-bit range.
int64_t elapsedNanos(const Instant& start, const Instant& end);

std::string formatInstant(const Instant& t);
std::string formatDuration(int64_t nanos);

// The zone that instants are shown in: TZ when set (empty means UTC), else the system setting;
// UTC when the zone cannot be loaded. Chosen once per process; tests call this to pick again.
void resetTimeZone();
