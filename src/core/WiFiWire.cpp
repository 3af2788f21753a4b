#include "core/WiFiWire.h"

#include <cstring>

#include "core/WireFormat.h"

namespace orbitrace {

TWiFiHeader ParseWiFiHeader(const unsigned char* p) {
  TWiFiHeader h;
  h.totalLength = GetU32(p);
  h.command = GetU16(p + 4);
  h.headerLength = GetU16(p + 6);
  h.checksum = GetU16(p + 8);
  h.serial = GetU32(p + 10);
  std::memcpy(h.password.data(), p + 14, h.password.size());
  return h;
}

void StoreWiFiHeader(const TWiFiHeader& h, unsigned char* p) {
  PutU32(p, h.totalLength);
  PutU16(p + 4, h.command);
  PutU16(p + 6, h.headerLength);
  PutU16(p + 8, h.checksum);
  PutU32(p + 10, h.serial);
  std::memcpy(p + 14, h.password.data(), h.password.size());
}

uint16_t WiFiChecksum(const void* data, size_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t n = count & 0xFFFF;
  uint32_t sum = 0;
  auto add = [&sum](uint32_t word) {
    sum += word;
    if (sum > 0xFFFF) sum = (sum & 0xFFFF) + 1;
  };
  for (; n >= 2; n -= 2, p += 2) add(GetU16(p));
  if (n == 1) add(p[0]);
  return static_cast<uint16_t>(sum);
}

}  // namespace orbitrace
