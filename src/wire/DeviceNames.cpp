#include "wire/DeviceNames.h"

#include <charconv>

#include "platform/FileSystem.h"

namespace orbitrace {

bool ValidSerial(uint32_t serial) {
  return serial >= 1 && serial <= kMaxSerial;
}

namespace {

// Appends `value` in decimal with zeros in front up to `width` digits, as "%0*u" would (without
// printf's cost on a path every upload builds).
void AppendPadded(std::string& out, uint32_t value, size_t width) {
  char digits[10];
  const size_t n =
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  if (n < width) out.append(width - n, '0');
  out.append(digits, n);
}

}  // namespace

std::string DeviceFolder(const std::string& dataFolder, uint32_t serial) {
  // No folder for a serial out of range, nor for an empty data folder (which would put device
  // folders at the root of the file system).
  const std::string root = ExcludeTrailingSlashes(dataFolder);
  if (!ValidSerial(serial) || root.empty()) return std::string();
  std::string name;
  AppendPadded(name, serial, 7);
  return JoinPath(root, name);
}

std::string DeviceFileName(uint32_t serial, const Date& date, std::string_view extension) {
  std::string name;
  name.reserve(16 + extension.size());
  AppendPadded(name, serial, 7);
  name.push_back('-');
  AppendPadded(name, static_cast<uint32_t>(date.year % 100), 2);
  AppendPadded(name, static_cast<uint32_t>(date.month), 2);
  AppendPadded(name, static_cast<uint32_t>(date.day), 2);
  name.push_back('.');
  return name.append(extension);
}

std::string DeviceFilePath(const std::string& dataFolder, uint32_t serial, const Date& date,
                           std::string_view extension) {
  const std::string folder = DeviceFolder(dataFolder, serial);
  if (folder.empty()) return folder;
  return JoinPath(folder, DeviceFileName(serial, date, extension));
}

}  // namespace orbitrace
