/*
 * Converts between calendar dates and day counts from 1970-01-01, and builds the weekday,
 * Monday-of-week, OLE date and epoch-offset helpers on those two conversions. DaysFromCivil and
 * CivilFromDays are inverses: both count in 400-year eras of 146097 days, with years that start in
 * March so that a leap day falls at a year's end. The system clock is a process-wide object that
 * is never destroyed.
 */
#include "platform/Clock.h"

namespace orbitrace {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so the day number within a year
  // needs no leap-year test.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date CivilFromDays(int64_t z) {
  // Undoes the offset DaysFromCivil subtracts, so that day 0 is 1970-01-01 again.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  return Date{static_cast<int>(y + (m <= 2 ? 1 : 0)), static_cast<int>(m), static_cast<int>(d)};
}

}  // namespace

LocalDateTime Clock::Now() const {
  return ToLocal(UnixMillis());
}

const SystemClock& SystemClock::Instance() {
  // Never destroyed: worker threads that run until the process ends keep using it.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

uint32_t TickDiff(uint32_t start, uint32_t now) {
  if (start <= now) return now - start;
  // When the counter wrapped past its top between the two readings, the difference is counted on
  // from the top.
  return (0xFFFFFFFFu - start) + now;
}

int IsoWeekday(const Date& d) {
  // 1970-01-01 was a Thursday (ISO 4).
  const int64_t days = DaysFromCivil(d.year, d.month, d.day);
  // For 1970-01-01, days is 0, so w is 3 and the result is ISO 4 (Thursday); for 1969-12-31, days
  // is -1, so w is 2 (Wednesday).
  int64_t w = (days + 3) % 7;  // 0 = Monday
  if (w < 0) w += 7;
  return static_cast<int>(w) + 1;
}

bool IsValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int limit = kDays[month - 1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) limit = 29;
  return day <= limit;
}

Date AddDays(const Date& d, int days) {
  return CivilFromDays(DaysFromCivil(d.year, d.month, d.day) + days);
}

Date MondayOf(const Date& d) {
  // A Sunday (ISO 7) goes back 6 days, and a Monday stays where it is.
  return AddDays(d, -(IsoWeekday(d) - 1));
}

Date MondayOf(const LocalDateTime& t) {
  return MondayOf(Date{t.year, t.month, t.day});
}

int64_t DaysSinceOleEpoch(const Date& d) {
  // The OLE epoch, 1899-12-30, lies 25569 days before 1970-01-01, so 1970-01-01 gives 25569.
  return DaysFromCivil(d.year, d.month, d.day) - DaysFromCivil(1899, 12, 30);
}

double ToOleDateTime(const LocalDateTime& t) {
  const double days = static_cast<double>(DaysSinceOleEpoch(Date{t.year, t.month, t.day}));
  const double frac =
      (((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond) / 86400000.0;
  // Before the epoch the fraction counts away from zero, as OLE Automation dates do.
  return days >= 0 ? days + frac : days - frac;
}

int64_t SecondsSince2000(int64_t unixSeconds) {
  // 946684800 is the Unix time of 2000-01-01 00:00 UTC.
  return unixSeconds - 946684800;
}

}  // namespace orbitrace
