// The rescan requests of the device registry: one bit per watched operator folder, gathered in
// the service's pending set until the rescan timer runs the rebuilds.
#pragma once

#include <cstdint>

namespace orbitrace {

// Bit 2 belonged to a Dispatcher/ folder watched for billing, which this server does not have.
constexpr uint32_t kUpdateDeviceList = 1;  // DBF/: the device list
constexpr uint32_t kUpdatePasswords = 4;   // Passwords/: the dispatcher passwords
constexpr uint32_t kUpdateRedirect = 8;    // Redirect/: no rebuild attached

}  // namespace orbitrace
