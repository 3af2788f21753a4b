// Device numbers and where a device's files live: the serial number limits, the device folder
// below the data folder, and the names of the files in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace orbitrace {

inline constexpr char kDevicePasswordFile[] = "password.txt";
inline constexpr char kLastPositionFile[] = "lastposition.bin";

// The highest serial number of any device: device folders, ATG device lists and WiFi headers
// all stop here. Serials that may name a device folder: 1 to kMaxSerial.
inline constexpr uint32_t kMaxSerial = 9999999;
bool ValidSerial(uint32_t serial);

// `dataFolder` + "/%07u": the folder of a device (serial 5 gives ".../0000005"). Empty for a
// serial out of range or an empty data folder: such a serial never reaches a path.
std::string DeviceFolder(const std::string& dataFolder, uint32_t serial);
// "%07u-%02u%02u%02u.%s": a data or route file name of a device for a date (year modulo 100).
std::string DeviceFileName(uint32_t serial, const Date& date, std::string_view extension);
// The device folder, the path separator and DeviceFileName (empty when there is no device folder).
std::string DeviceFilePath(const std::string& dataFolder, uint32_t serial, const Date& date,
                           std::string_view extension);

}  // namespace orbitrace
