#include "core/WiFiWire.h"

#include <cstring>

#include "core/WireFormat.h"

namespace orbitrace {

WiFiHeader ParseWiFiHeader(const unsigned char* p) {
  WiFiHeader h;
  h.totalLength = GetU32(p);
  h.command = GetU16(p + 4);
  h.headerLength = GetU16(p + 6);
  h.checksum = GetU16(p + 8);
  h.serial = GetU32(p + 10);
  std::memcpy(h.password.data(), p + 14, h.password.size());
  return h;
}

void StoreWiFiHeader(const WiFiHeader& h, unsigned char* p) {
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
  // A ones' complement sum does not depend on how its words are grouped: 32-bit words are
  // summed in 64 bits (at most 16,384 of them, far from overflowing) and the carries folded
  // back at the end, which gives the sum of the 16-bit words with end-around carry.
  uint64_t sum = 0;
  for (; n >= 4; n -= 4, p += 4) sum += GetU32(p);
  if (n >= 2) {
    sum += GetU16(p);
    n -= 2;
    p += 2;
  }
  if (n == 1) sum += p[0];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace orbitrace
