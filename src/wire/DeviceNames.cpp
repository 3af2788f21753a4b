#include "wire/DeviceNames.h"

#include <cstdio>

#include "platform/FileSystem.h"

namespace orbitrace {

bool ValidSerial(uint32_t serial) {
  return serial >= 1 && serial <= kMaxSerial;
}

std::string DeviceFolder(const std::string& dataFolder, uint32_t serial) {
  // No folder for a serial out of range, nor for an empty data folder (which would put device
  // folders at the root of the file system).
  const std::string root = ExcludeTrailingSlashes(dataFolder);
  if (!ValidSerial(serial) || root.empty()) return std::string();
  char name[16];
  std::snprintf(name, sizeof name, "%07u", serial);
  return JoinPath(root, name);
}

std::string DeviceFileName(uint32_t serial, const Date& date, std::string_view extension) {
  char name[32];
  std::snprintf(name, sizeof name, "%07u-%02u%02u%02u.", serial,
                static_cast<unsigned>(date.year % 100), static_cast<unsigned>(date.month),
                static_cast<unsigned>(date.day));
  return std::string(name).append(extension);
}

std::string DeviceFilePath(const std::string& dataFolder, uint32_t serial, const Date& date,
                           std::string_view extension) {
  const std::string folder = DeviceFolder(dataFolder, serial);
  if (folder.empty()) return folder;
  return JoinPath(folder, DeviceFileName(serial, date, extension));
}

}  // namespace orbitrace
