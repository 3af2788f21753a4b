/*
 * Passes each IDeviceRegistry query to the object that holds the data. Only FindDispPassword
 * reshapes its result, turning the stored entry into a bare fixed-size password.
 */
#include "registry/DeviceRegistry.h"

#include <algorithm>

namespace orbitrace {

bool DeviceRegistry::IsDeviceServed(uint32_t serial) const {
  return devices_.IsDeviceServed(serial);
}

std::optional<std::array<char, 8>> DeviceRegistry::FindDispPassword(uint32_t serial) const {
  const std::optional<DispPasswordEntry> entry = dispPasswords_.FindDispPassword(serial);
  if (!entry) return std::nullopt;
  // The array starts zero-filled. Exactly eight characters are then copied from the start of the
  // entry's Password.
  std::array<char, 8> password{};
  std::copy_n(entry->Password.begin(), password.size(), password.begin());
  return password;
}

DevicePasswordCheck DeviceRegistry::CheckDevicePassword(uint32_t serial,
                                                        const std::array<char, 8>& password,
                                                        FileHeadCache& passwordFiles) {
  // DataFolder is fixed once the service has started, before any connection exists.
  return orbitrace::CheckDevicePassword(settings_.DataFolder, serial, password, passwordFiles);
}

uint32_t DeviceRegistry::GetReplacement(uint32_t serial) const {
  return replacements_.GetReplacement(serial);
}

}  // namespace orbitrace
