/*
 * Reads the Linux monotonic and wall clocks in milliseconds, and splits a Unix time into local
 * calendar fields.
 */
#include "platform/Clock.h"

#include <time.h>

namespace orbitrace {

uint32_t SystemClock::TickCount() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Only the low 32 bits are kept, so the tick count wraps about every 49.7 days.
  return static_cast<uint32_t>(ms);
}

int64_t SystemClock::UnixMillis() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

LocalDateTime ToLocal(int64_t unixMillis) {
  int64_t secs = unixMillis / 1000;
  int64_t ms = unixMillis % 1000;
  // Division truncates toward zero, and this step turns it into flooring: -1 ms gives second -1
  // and millisecond 999.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  tm parts{};
  localtime_r(&t, &parts);
  LocalDateTime r;
  r.year = parts.tm_year + 1900;
  r.month = parts.tm_mon + 1;
  r.day = parts.tm_mday;
  r.hour = parts.tm_hour;
  r.minute = parts.tm_min;
  // A leap second reported as 60 is clamped to 59.
  r.second = parts.tm_sec > 59 ? 59 : parts.tm_sec;
  r.millisecond = static_cast<int>(ms);
  // tm_wday counts Sunday as 0, while ISO numbering makes it 7.
  r.isoWeekday = parts.tm_wday == 0 ? 7 : parts.tm_wday;
  return r;
}

}  // namespace orbitrace
