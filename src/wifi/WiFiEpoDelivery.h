// Delivery of the assisted-GPS file to a device: stop-and-wait chunks of 1,000 bytes, each
// acknowledged by the device before the next one goes out (the exchange's bytes are in
// wire/WiFiWire.h).
#pragma once

#include <cstdint>
#include <string>

#include "wifi/WiFiProtocol.h"

namespace orbitrace {

// ProgramDir + "/agpsdata/MTK7d.EPO".
std::string EpoFilePath(const Settings& settings);

// Serves one command-7 request of an accepted device; returns when the transfer has ended,
// completely or not. Reads the device's acknowledgements straight from the link.
void DeliverEpo(const WiFiEnv& env, const WiFiRequest& request);

}  // namespace orbitrace
