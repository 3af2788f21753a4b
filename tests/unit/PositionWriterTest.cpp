#include "tools/PositionWriter.h"

#include <gtest/gtest.h>

#include "DispTestSupport.h"
#include "TestSupport.h"
#include "dispatcher/DispHandlers.h"
#include "platform/FileSystem.h"
#include "tools/DispAnswer.h"
#include "tools/DispRequest.h"
#include "wire/DeviceNames.h"
#include "wire/LastPosition.h"
#include "wire/WireFormat.h"

namespace orbitrace::tools {
namespace {

// What the server's last-position answer makes of a record the simulator writes.
TEST(PositionWriterTest, RecordsReadBackThroughTheServersDecoding) {
  struct Case {
    LocalDateTime t;
    double first, second;
    int storedYear;  // the year the record can carry
  } cases[] = {
      {{2019, 1, 5, 1, 0, 0}, 55.499446, 37.618953, 2019},
      {{2023, 12, 31, 23, 59, 59}, -33.8688, -151.2093, 2023},
      {{2026, 12, 12, 20, 5, 47}, 0.5, 179.99, 2010},  // four year bits: 2026 wraps to 2010
  };
  for (const Case& c : cases) {
    const std::string record = PositionRecord(c.t, c.first, c.second);
    ASSERT_EQ(record.size(), 12u);
    const auto* p = reinterpret_cast<const uint8_t*>(record.data());
    // The answer passes through single precision: a few millionths of a degree near 180.
    EXPECT_NEAR(DecodeCoordinate(GetU32(p + 4)), c.first * 1e6, 16) << c.first;
    EXPECT_NEAR(DecodeCoordinate(GetU32(p + 8)), c.second * 1e6, 16) << c.second;
    const std::optional<uint32_t> time = DecodePositionTime(GetU32(p), GetU32(p + 8));
    ASSERT_TRUE(time.has_value());
    LocalDateTime stored = c.t;
    stored.year = c.storedYear;
    const int64_t days = DaysSinceOleEpoch(Date{stored.year, stored.month, stored.day}) -
                         DaysSinceOleEpoch(Date{2000, 1, 1});
    EXPECT_EQ(*time, days * 86400 + stored.hour * 3600 + stored.minute * 60 + stored.second);
  }
}

// The year shown for a stored year: the latest with the same remainder modulo 16 that is not
// after next year, across the turn of a 16-year cycle.
TEST(PositionWriterTest, FullYearIsTheLatestNotAfterNextYear) {
  const struct {
    int stored, current, full;
  } cases[] = {
      {2010, 2026, 2026},  // this year
      {2011, 2026, 2027},  // next year: a clock ahead at New Year
      {2012, 2026, 2012},  // two years ahead is too far: sixteen years back
      {2023, 2023, 2023},  // the last year of the first cycle
      {2008, 2023, 2024},  // a device already in the next cycle
      {2023, 2024, 2023},  // the turn: last year's records keep their year
      {2008, 2024, 2024},
      {2009, 2024, 2025},
      {2010, 2024, 2010},
      {2015, 2040, 2031},  // two cycles on
      {2008, 2005, 2008},  // a clock before the stored year changes nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(FullPositionYear(c.stored, c.current), c.full) << c.stored << " in " << c.current;
}

// The whole way of a simulated position: the file the simulator writes, the dispatcher's answer
// to the client's last-position request, and the client's reading of that answer.
TEST(PositionWriterTest, WrittenPositionsReachTheClientThroughTheDispatcher) {
  test::DispFixture f;
  constexpr uint32_t kFirst = 200000;
  std::vector<DeviceCredentials> devices;
  for (uint32_t serial : {kFirst, kFirst + 1}) {
    f.Device(serial, "pw");
    f.registry.served.insert(serial);
    devices.push_back({serial, test::Pw("pw      ")});
  }
  const LocalDateTime t{2021, 7, 14, 9, 30, 15};
  ASSERT_EQ(WritePositions(f.settings.DataFolder, kFirst, 2, t).written, 2u);

  const std::string request = BuildLastPositionRequest(devices);
  std::string answer;
  ASSERT_TRUE(GetLastPosition(f.Env(), reinterpret_cast<const uint8_t*>(request.data()),
                              static_cast<uint32_t>(request.size()),
                              [&](const uint8_t* data, size_t size) {
                                answer.assign(reinterpret_cast<const char*>(data), size);
                                return true;
                              }));
  std::vector<PositionEntry> entries;
  std::string error;
  ASSERT_TRUE(ParseLastPositionAnswer(reinterpret_cast<const uint8_t*>(answer.data()),
                                      answer.size(), devices, entries, error))
      << error;

  const int64_t days = DaysSinceOleEpoch(Date{2021, 7, 14}) - DaysSinceOleEpoch(Date{2000, 1, 1});
  ASSERT_EQ(entries.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].serial, kFirst + i);
    EXPECT_EQ(entries[i].time, days * 86400 + 9 * 3600 + 30 * 60 + 15);
    EXPECT_NEAR(entries[i].first, (55.75 + 0.01 * i) * 1e6, 16);
    EXPECT_NEAR(entries[i].second, 37.62 * 1e6, 16);
  }
}

TEST(PositionWriterTest, WritesOnlyIntoDeviceFoldersThatExist) {
  test::ScratchDir dir;
  ForceDirectories(DeviceFolder(dir.path(), 100001));
  const PositionsWritten w = WritePositions(dir.path(), 100000, 3, {2020, 6, 1, 12, 0, 0});
  EXPECT_TRUE(w.error.ok());
  EXPECT_EQ(w.written, 1u);
  EXPECT_EQ(w.noFolder, 2u);
  EXPECT_EQ(test::ReadFile(JoinPath(DeviceFolder(dir.path(), 100001), kLastPositionFile)).size(),
            12u);
  EXPECT_FALSE(DirectoryExists(DeviceFolder(dir.path(), 100000)));
}

}  // namespace
}  // namespace orbitrace::tools
