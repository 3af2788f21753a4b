#include "tools/PositionWriter.h"

#include "platform/FileSystem.h"
#include "wire/DeviceNames.h"
#include "wire/LastPosition.h"

namespace orbitrace::tools {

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
