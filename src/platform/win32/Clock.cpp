#include "platform/Clock.h"

#include "platform/win32/WinApi.h"

namespace orbitrace {

namespace {

// 100-nanosecond intervals from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000;

}  // namespace

uint32_t SystemClock::TickCount() const {
  return static_cast<uint32_t>(GetTickCount64());
}

int64_t SystemClock::UnixMillis() const {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - kUnixEpochInFileTime) / 10000;
}

LocalDateTime ToLocal(int64_t unixMillis) {
  const uint64_t ticks = static_cast<uint64_t>(unixMillis * 10000 + kUnixEpochInFileTime);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  // The time zone rules of that date's year apply (daylight saving time included); should the
  // conversion fail, the UTC time is better than nothing.
  if (!FileTimeToSystemTime(&ft, &utc)) return LocalDateTime{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  LocalDateTime r;
  r.year = local.wYear;
  r.month = local.wMonth;
  r.day = local.wDay;
  r.hour = local.wHour;
  r.minute = local.wMinute;
  r.second = local.wSecond > 59 ? 59 : local.wSecond;
  r.millisecond = local.wMilliseconds;
  r.isoWeekday = local.wDayOfWeek == 0 ? 7 : local.wDayOfWeek;
  return r;
}

}  // namespace orbitrace
