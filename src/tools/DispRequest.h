// The requests a dispatcher client sends: device credentials from the command line and the
// byte layout of data, last-position and set-route requests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbitrace::tools {

// A device as a request names it: serial number and the 8 password bytes.
struct DeviceCredentials {
  uint32_t serial = 0;
  std::array<char, 8> password{};
};

// "SERIAL:PASSWORD": a serial of 1 to 9999999 and a password of at most 8 bytes, padded with
// spaces as the server pads the passwords it keeps. Nothing for anything else.
std::optional<DeviceCredentials> ParseCredentials(const std::string& text);

// The date a data request names for "the device's earliest file".
inline constexpr char kEarliestDate[] = "??????";

// One element of a data request: the file the client works on (DDMMYY, or kEarliestDate) and
// the bytes of it the client already holds.
struct DataElement {
  DeviceCredentials device;
  std::string date = kEarliestDate;
  uint32_t start = 0;
};

// Requests of the dispatcher protocol, header included.
std::string BuildDataRequest(uint16_t type, const std::vector<DataElement>& elements);
std::string BuildLastPositionRequest(const std::vector<DeviceCredentials>& devices);
struct RouteElement {
  DeviceCredentials device;
  uint32_t route = 0;
};
std::string BuildSetRouteRequest(const std::vector<RouteElement>& elements);

}  // namespace orbitrace::tools
