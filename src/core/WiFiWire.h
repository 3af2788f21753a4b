// The WiFi port's message header as devices and the server both write it: the commands, the
// 22-byte header, its limits and the 16-bit checksum of a data block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/DeviceNames.h"

namespace orbitrace {

// Commands: the low byte of the header's command field.
enum WiFiCommand : int8_t {
  wcDataBin = 1,
  wcConfig = 2,
  wcDataSbinFramed = 4,
  wcConfigFramed = 5,
  wcDataSbin = 6,
  wcEpoRequest = 7,
  wcIdentify = 64,
  wcNamedFile = 65,
};

inline constexpr size_t kWiFiHeaderSize = 22;
inline constexpr uint32_t kWiFiMaxMessage = 3145728;  // total length, header included
inline constexpr uint32_t kWiFiMinSerial = 10000;  // headers name serials from here to kMaxSerial
// Commands 1 and 6 from this serial on end their data block in a checksum trailer.
inline constexpr uint32_t kWiFiTrailerSerial = 91000;

struct WiFiHeader {
  uint32_t totalLength = 0;
  uint16_t command = 0;
  uint16_t headerLength = 0;
  uint16_t checksum = 0;
  uint32_t serial = 0;
  std::array<char, 8> password{};
};

// Reads the header from the first kWiFiHeaderSize bytes of `p`.
WiFiHeader ParseWiFiHeader(const unsigned char* p);
void StoreWiFiHeader(const WiFiHeader& header, unsigned char* p);

// 16-bit ones' complement sum of little-endian words (a last odd byte is the low byte of a
// word), with end-around carry and without the final complement. The count is a 16-bit
// quantity: a longer block is summed over its first `count` mod 65,536 bytes.
uint16_t WiFiChecksum(const void* data, size_t count);

}  // namespace orbitrace
