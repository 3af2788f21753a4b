// The record of a device folder's last-position file (kLastPositionFile): 12 bytes, three
// little-endian words, that the program processing a fleet's tracks leaves for each device and
// the dispatcher's last-position request answers from. The simulator writes it with
// PositionRecord and the dispatcher reads it with ReadPositionRecord: one layout for both.
//
//   word 0: seconds of the day in bits 0..16, month in bits 17..20, day in bits 21..25
//   word 1: first coordinate
//   word 2: second coordinate; its low four bits hold the year counted from 2008
//
// A coordinate word holds degrees × 10,000,000 + minutes × 100,000 in bits 4..30 (the low four
// bits are not part of the value) and the sign in bit 31.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Clock.h"

namespace orbitrace {

inline constexpr size_t kPositionRecordSize = 12;

// The record of a position at `t` with two coordinates in degrees (first, second). The year
// field has four bits counting from 2008: a later year is kept modulo 16, as the layout allows
// no more.
std::string PositionRecord(const LocalDateTime& t, double first, double second);

// A record whose first word is 0 holds no position.
bool HoldsPosition(const uint8_t* record);

// A position as the dispatcher answers it.
struct RecordedPosition {
  int32_t first = 0;   // millionths of a degree
  int32_t second = 0;  // millionths of a degree
  uint32_t time = 0;   // seconds since 2000-01-01 00:00:00
};
// The position of the kPositionRecordSize bytes at `record`; none when the time fields do not
// form a real date and time.
std::optional<RecordedPosition> ReadPositionRecord(const uint8_t* record);

// A coordinate word in millionths of a degree.
int32_t DecodeCoordinate(uint32_t word);
// Seconds from 2000-01-01 00:00:00 to the time of a record (words 0 and 2); none when the fields
// do not form a real date and time. The year is the one the four bits give, 2008 to 2023, as the
// dispatcher's answers have always carried it.
std::optional<uint32_t> DecodePositionTime(uint32_t word0, uint32_t word2);

// The full year of a stored year (2008 to 2023, as DecodePositionTime gives it) seen in
// `currentYear`: the latest year with the same remainder modulo 16 that is not after
// `currentYear + 1`. The year ahead allows for clocks that disagree at New Year. A clock before
// the stored year leaves it as it is.
int FullPositionYear(int storedYear, int currentYear);

}  // namespace orbitrace
