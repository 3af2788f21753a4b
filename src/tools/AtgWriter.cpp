/*
 * Builds the device list text with one line for each serial, checks that a password fits in such a
 * line, and writes the list by replacing the file whole.
 */
#include "tools/AtgWriter.h"

#include "platform/FileSystem.h"

namespace orbitrace::tools {

std::string AtgText(uint32_t firstSerial, uint32_t count, std::string_view password) {
  std::string text;
  const std::string tail = ": PASSWORD=" + std::string(password) + ";\r\n";
  // Each line takes the serial's digits plus the tail. Seven bytes is enough for a serial of up to
  // seven digits. With "pw", the tail is 16 bytes, so 3 serials reserve 69.
  text.reserve(static_cast<size_t>(count) * (7 + tail.size()));
  for (uint32_t i = 0; i < count; ++i) text += std::to_string(firstSerial + i) + tail;
  return text;
}

bool ValidAtgPassword(std::string_view password) {
  return !password.empty() && password.size() <= 8 &&
         password.find_first_of(";\r\n") == std::string_view::npos;
}

OsError WriteAtgFile(const std::string& path, uint32_t firstSerial, uint32_t count,
                     std::string_view password) {
  return ReplaceFileWhole(path, AtgText(firstSerial, count, password));
}

}  // namespace orbitrace::tools
