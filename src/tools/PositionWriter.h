// Last-position files for simulated devices: the 12-byte record that the program processing a
// fleet's tracks leaves in each device folder, written here so that the dispatcher's
// last-position request has something to answer for a simulation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/OsError.h"

namespace orbitrace::tools {

// The record of a position at `t` with two coordinates in degrees (first, second). The record's
// year field has four bits counting from 2008: a later year is kept modulo 16, as the format
// allows no more.
std::string PositionRecord(const LocalDateTime& t, double first, double second);

struct PositionsWritten {
  uint32_t written = 0;
  uint32_t noFolder = 0;  // devices without a folder (never uploaded): nothing written
  OsError error;          // the first failed write, if any
};

// Writes a position at `t` for serials first .. first + count - 1 into the folders of
// `dataFolder` that exist, each device a little apart from the others.
PositionsWritten WritePositions(const std::string& dataFolder, uint32_t firstSerial, uint32_t count,
                                const LocalDateTime& t);

}  // namespace orbitrace::tools
