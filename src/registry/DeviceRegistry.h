// The service's device registry as the connection threads reach it (once ServiceRegistry): the
// device list, the dispatcher passwords, the device passwords in the device folders and the
// replacements.
#pragma once

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "registry/DevReplace.h"
#include "registry/DeviceList.h"
#include "registry/DispPasswords.h"

namespace orbitrace {

class DeviceRegistry final : public IDeviceRegistry {
 public:
  DeviceRegistry(const Settings& settings, const DeviceList& devices,
                 const DispPasswordList& dispPasswords, const ReplaceList& replacements)
      : settings_(settings),
        devices_(devices),
        dispPasswords_(dispPasswords),
        replacements_(replacements) {}

  bool IsDeviceServed(uint32_t serial) const override;
  std::optional<std::array<char, 8>> FindDispPassword(uint32_t serial) const override;
  DevicePasswordCheck CheckDevicePassword(uint32_t serial, const std::array<char, 8>& password,
                                          FileHeadCache& passwordFiles) override;
  uint32_t GetReplacement(uint32_t serial) const override;

 private:
  const Settings& settings_;
  const DeviceList& devices_;
  const DispPasswordList& dispPasswords_;
  const ReplaceList& replacements_;
};

}  // namespace orbitrace
