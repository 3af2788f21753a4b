#include "tools/PositionWriter.h"

#include <cmath>

#include "core/DeviceNames.h"
#include "core/WireFormat.h"
#include "platform/FileSystem.h"

namespace orbitrace::tools {

namespace {

// Degrees as the record keeps them: degrees × 10,000,000 + minutes × 100,000 in bits 4..30 (the
// low four bits are not part of the value), the sign in bit 31.
uint32_t CoordinateWord(double degrees) {
  const double magnitude = std::fabs(degrees);
  const double whole = std::floor(magnitude);
  const double minutes = (magnitude - whole) * 60;
  auto value = static_cast<uint32_t>(whole * 10000000 + std::round(minutes * 100000));
  value &= 0x7FFFFFF0u;
  return degrees < 0 ? value | 0x80000000u : value;
}

}  // namespace

std::string PositionRecord(const LocalDateTime& t, double first, double second) {
  const auto seconds = static_cast<uint32_t>(t.hour * 3600 + t.minute * 60 + t.second);
  const uint32_t word0 =
      seconds | (static_cast<uint32_t>(t.month) << 17) | (static_cast<uint32_t>(t.day) << 21);
  const auto yearBits = static_cast<uint32_t>(t.year - 2008) & 0xFu;
  std::string record(12, '\0');
  auto* p = reinterpret_cast<uint8_t*>(record.data());
  PutU32(p, word0);
  PutU32(p + 4, CoordinateWord(first));
  PutU32(p + 8, CoordinateWord(second) | yearBits);
  return record;
}

PositionsWritten WritePositions(const std::string& dataFolder, uint32_t firstSerial, uint32_t count,
                                const LocalDateTime& t) {
  PositionsWritten out;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t serial = firstSerial + i;
    const std::string folder = DeviceFolder(dataFolder, serial);
    if (!DirectoryExists(folder)) {
      ++out.noFolder;
      continue;
    }
    // A grid of devices about a kilometre apart.
    const double first = 55.75 + 0.01 * (i % 100);
    const double second = 37.62 + 0.01 * (i / 100);
    const OsError error =
        ReplaceFileWhole(JoinPath(folder, kLastPositionFile), PositionRecord(t, first, second));
    if (error.ok()) {
      ++out.written;
    } else if (out.error.ok()) {
      out.error = error;
    }
  }
  return out;
}

}  // namespace orbitrace::tools
