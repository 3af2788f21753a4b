/*
 * Answers each device question of the connection threads by passing it on to the list or folder it
 * was built with: the device list, the dispatcher passwords, the password files under DataFolder,
 * or the replacements.
 */
#include "service/ServiceRegistry.h"

#include <algorithm>

namespace orbitrace {

bool TServiceRegistry::IsDeviceServed(uint32_t serial) const {
  return devices_.IsDeviceServed(serial);
}

std::optional<std::array<char, 8>> TServiceRegistry::FindDispPassword(uint32_t serial) const {
  const std::optional<TDispPassEntry> entry = dispPasswords_.FindDispPassword(serial);
  if (!entry) return std::nullopt;
  // Exactly eight characters are copied from the entry's password into a zero-initialised array,
  // so callers always get a fixed-size value.
  std::array<char, 8> password{};
  std::copy_n(entry->Password.begin(), password.size(), password.begin());
  return password;
}

DevicePasswordCheck TServiceRegistry::CheckDevicePassword(uint32_t serial,
                                                          const std::array<char, 8>& password,
                                                          TFileHeadCache& passwordFiles) {
  // DataFolder is fixed once the service has started, before any connection exists.
  return orbitrace::CheckDevicePassword(settings_.DataFolder, serial, password, passwordFiles);
}

uint32_t TServiceRegistry::GetReplacement(uint32_t serial) const {
  return replacements_.GetReplacement(serial);
}

}  // namespace orbitrace
