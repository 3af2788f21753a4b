// The device list file (extension atg) that makes the server serve the simulated devices: one
// "SERIAL: PASSWORD=...;" line per device, for the server's DBF folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/OsError.h"

namespace orbitrace::tools {

// The file's text for serials first .. first + count - 1, lines ending in CR LF. The serials
// must lie from 10,000 to 9,999,999 and the password must be 1 to 8 bytes without ';', CR or
// LF (the caller checks: see ValidAtgPassword).
std::string AtgText(uint32_t firstSerial, uint32_t count, std::string_view password);
bool ValidAtgPassword(std::string_view password);

// Writes AtgText to `path`, replacing a file there whole (the server never sees half a list).
OsError WriteAtgFile(const std::string& path, uint32_t firstSerial, uint32_t count,
                     std::string_view password);

}  // namespace orbitrace::tools
