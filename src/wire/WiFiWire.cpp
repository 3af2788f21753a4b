/*
 * Reads and writes the 22-byte WiFi header field by field in little-endian order, and judges
 * incoming messages: ParseWiFiHeader then CheckWiFiHeader for a header, PassesChecksumRule with
 * WiFiChecksum for a complete data block. BuildWiFiFrame uses StoreWiFiHeader and WiFiChecksum to
 * lay out replies in the same format.
 */
#include "wire/WiFiWire.h"

#include <cstring>

#include "wire/WireFormat.h"

namespace orbitrace {

WiFiHeader ParseWiFiHeader(const unsigned char* p) {
  WiFiHeader h;
  h.totalLength = GetU32(p);
  h.command = GetU16(p + 4);
  h.headerLength = GetU16(p + 6);
  h.checksum = GetU16(p + 8);
  h.serial = GetU32(p + 10);
  // Offsets 0, 4, 6, 8 and 10 hold the numeric fields; the eight password bytes at 14 end the
  // header at 22.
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

bool IsFileCommand(uint8_t command) {
  switch (command) {
    case wcDataBin:
    case wcConfig:
    case wcDataSbinFramed:
    case wcConfigFramed:
    case wcDataSbin:
      return true;
    default:
      return false;
  }
}

bool IsWiFiCommand(uint8_t command) {
  return IsFileCommand(command) || command == wcEpoRequest || command == wcIdentify ||
         command == wcNamedFile;
}

WiFiHeaderCheck CheckWiFiHeader(const WiFiHeader& h) {
  if (h.headerLength != kWiFiHeaderSize) return WiFiHeaderCheck::BadHeaderLength;
  // Only the low byte is checked, so a command field of 0x0101 passes as command 1.
  if (!IsWiFiCommand(static_cast<uint8_t>(h.command & 0xFF))) return WiFiHeaderCheck::BadCommand;
  if (h.serial < kWiFiMinSerial || h.serial > kMaxSerial) return WiFiHeaderCheck::BadSerial;
  // The total includes the header, so exactly 22 means an empty data block.
  if (h.totalLength < kWiFiHeaderSize || h.totalLength > kWiFiMaxMessage)
    return WiFiHeaderCheck::BadTotalLength;
  return WiFiHeaderCheck::Ok;
}

uint16_t WiFiChecksum(const void* data, size_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  // A count of 65,537 is summed over 1 byte.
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
  // Bytes 01 02 03 sum to 0x0201 + 0x03 = 0x0204.
  if (n == 1) sum += p[0];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding can carry again, so 0x1FFFF becomes 0x10000 and then 1 before it is returned.
  return static_cast<uint16_t>(sum);
}

bool EndsInChecksumTrailer(uint8_t command, uint32_t serial) {
  return (command == wcDataBin || command == wcDataSbin) && serial >= kWiFiTrailerSerial;
}

bool PassesChecksumRule(uint8_t command, uint32_t serial, uint16_t headerChecksum,
                        const unsigned char* data, uint32_t& length) {
  switch (command) {
    case wcConfig:
    case wcDataSbinFramed:
    case wcConfigFramed:
    case wcNamedFile:
      return WiFiChecksum(data, length) == headerChecksum;
    case wcDataBin:
    case wcDataSbin: {
      // Below trailer serials these commands carry no checksum and always pass.
      if (!EndsInChecksumTrailer(command, serial)) return true;
      // A block shorter than the trailer fails with its length left as it was.
      if (length < kWiFiTrailerSize) return false;
      length -= kWiFiTrailerSize;
      // A 10-byte block is summed over its first 8 bytes and compared with the u16 in bytes 8 and
      // 9.
      return WiFiChecksum(data, length) == GetU16(data + length);
    }
    default:
      // Commands 7 and 64, and any other byte, pass unchecked.
      return true;
  }
}

std::string BuildWiFiFrame(const WiFiRequest& request, std::string_view payload,
                           bool withChecksum) {
  WiFiHeader h;
  h.totalLength = static_cast<uint32_t>(kWiFiHeaderSize + payload.size());
  // The command byte sign-extended to the 16-bit field.
  h.command = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(request.command)));
  h.headerLength = kWiFiHeaderSize;
  h.checksum = withChecksum ? WiFiChecksum(payload.data(), payload.size()) : 0;
  h.serial = request.serial;
  h.password = request.password;
  std::string frame(kWiFiHeaderSize, '\0');
  StoreWiFiHeader(h, reinterpret_cast<unsigned char*>(frame.data()));
  frame.append(payload);
  return frame;
}

}  // namespace orbitrace
