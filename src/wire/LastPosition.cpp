/*
 * Packs and unpacks the 12-byte last-position record: PositionRecord builds its three words from a
 * local time and two coordinates, ReadPositionRecord decodes the time first and gives no position
 * when it is not a real date, and FullPositionYear widens the four-bit year against a current
 * year.
 */
#include "wire/LastPosition.h"

#include <cmath>

#include "wire/WireFormat.h"

namespace orbitrace {

namespace {

constexpr int kFirstRecordYear = 2008;

uint32_t CoordinateWord(double degrees) {
  const double magnitude = std::fabs(degrees);
  const double whole = std::floor(magnitude);
  const double minutes = (magnitude - whole) * 60;
  auto value = static_cast<uint32_t>(whole * 10000000 + std::round(minutes * 100000));
  // Clearing the low four bits leaves room for the year that PositionRecord ORs into the second
  // word; for 12.5 degrees the value is 12 × 10,000,000 + 30 × 100,000 = 123,000,000.
  value &= 0x7FFFFFF0u;
  return degrees < 0 ? value | 0x80000000u : value;
}

}  // namespace

std::string PositionRecord(const LocalDateTime& t, double first, double second) {
  const auto seconds = static_cast<uint32_t>(t.hour * 3600 + t.minute * 60 + t.second);
  const uint32_t word0 =
      seconds | (static_cast<uint32_t>(t.month) << 17) | (static_cast<uint32_t>(t.day) << 21);
  // Years from 2024 on wrap, so 2024 stores as 0 just like 2008.
  const auto yearBits = static_cast<uint32_t>(t.year - kFirstRecordYear) & 0xFu;
  std::string record(kPositionRecordSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(record.data());
  PutU32(p, word0);
  PutU32(p + 4, CoordinateWord(first));
  PutU32(p + 8, CoordinateWord(second) | yearBits);
  return record;
}

bool HoldsPosition(const uint8_t* record) {
  return GetU32(record) != 0;
}

std::optional<RecordedPosition> ReadPositionRecord(const uint8_t* record) {
  const std::optional<uint32_t> time = DecodePositionTime(GetU32(record), GetU32(record + 8));
  if (!time) return std::nullopt;
  return RecordedPosition{DecodeCoordinate(GetU32(record + 4)),
                          DecodeCoordinate(GetU32(record + 8)), *time};
}

int32_t DecodeCoordinate(uint32_t word) {
  const uint32_t magnitude = word & 0x7FFFFFF0u;
  // The magnitude goes through single precision on purpose: the answers have always carried
  // that rounding.
  const uint32_t a = static_cast<uint32_t>(static_cast<float>(magnitude));
  const uint32_t degrees = a / 10000000u;
  const uint32_t minutes = a % 10000000u;
  // 123,000,000 splits into 12 degrees and 3,000,000, giving 12 + 30 / 60 = 12.5 degrees and so
  // 12,500,000 millionths.
  float x = static_cast<float>(static_cast<double>(minutes) * 0.00001 / 60.0 + degrees);
  if (word & 0x80000000u) x = -x;
  return static_cast<int32_t>(std::trunc(static_cast<double>(x) * 1000000.0));
}

std::optional<uint32_t> DecodePositionTime(uint32_t word0, uint32_t word2) {
  const uint32_t seconds = word0 & 0x1FFFFu;
  const int month = static_cast<int>((word0 >> 17) & 0xFu);
  const int day = static_cast<int>((word0 >> 21) & 0x1Fu);
  const int year = kFirstRecordYear + static_cast<int>(word2 & 0xFu);
  // A month or day of 0, or seconds of 86,400 or more, make the record hold no usable time.
  if (seconds >= 86400 || !IsValidDate(year, month, day)) return std::nullopt;
  const int64_t days =
      DaysSinceOleEpoch(Date{year, month, day}) - DaysSinceOleEpoch(Date{2000, 1, 1});
  return static_cast<uint32_t>(days * 86400 + seconds);
}

int FullPositionYear(int storedYear, int currentYear) {
  const int latest = currentYear + 1;
  if (latest < storedYear) return storedYear;
  // Stored 2010 seen in 2030: latest is 2031, (2031 − 2010) / 16 × 16 = 16, giving 2026.
  return storedYear + (latest - storedYear) / 16 * 16;
}

}  // namespace orbitrace
