// Last-position files for simulated devices: the record (wire/LastPosition.h) that the program
// processing a fleet's tracks leaves in each device folder, written here so that the
// dispatcher's last-position request has something to answer for a simulation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/OsError.h"

namespace orbitrace::tools {

struct PositionsWritten {
  uint32_t written = 0;
  uint32_t noFolder = 0;  // devices without a folder (never uploaded): nothing written
  OsError error;          // the first failed write, if any
};

// Writes a position at `t` for serials first .. first + count - 1 into the folders of
// `dataFolder` that exist, each device a little apart from the others: device i (counted from
// 0) at 55.75 + 0.01 * (i % 100) degrees first and 37.62 + 0.01 * (i / 100) degrees second.
PositionsWritten WritePositions(const std::string& dataFolder, uint32_t firstSerial, uint32_t count,
                                const LocalDateTime& t);

}  // namespace orbitrace::tools
