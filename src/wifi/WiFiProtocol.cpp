#include "wifi/WiFiProtocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/WiFiBytes.h"

namespace orbitrace {

uint32_t IdleLimitForCommand(uint8_t command) {
  switch (command) {
    case wcDataSbinFramed:
    case wcConfigFramed:
    case wcEpoRequest:
      return kIdleLimitLong;
    case wcIdentify:
    case wcNamedFile:
      return kIdleLimitIdentify;
    default:
      return kIdleLimitShort;
  }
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
  if (!IsWiFiCommand(static_cast<uint8_t>(h.command & 0xFF))) return WiFiHeaderCheck::BadCommand;
  if (h.serial < kWiFiMinSerial || h.serial > kMaxSerial) return WiFiHeaderCheck::BadSerial;
  if (h.totalLength < kWiFiHeaderSize || h.totalLength > kWiFiMaxMessage)
    return WiFiHeaderCheck::BadTotalLength;
  return WiFiHeaderCheck::Ok;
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
      if (serial < kWiFiTrailerSerial) return true;
      if (length < 2) return false;
      length -= 2;
      return WiFiChecksum(data, length) == GetU16(data + length);
    }
    default:
      return true;
  }
}

std::unique_ptr<char[]> AllocateBuffer(const WiFiOptions& options, size_t size) {
  if (options.allocate != nullptr) return options.allocate(size);
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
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

void SendFramed(const WiFiEnv& env, const WiFiRequest& request, std::string_view payload,
                bool withChecksum) {
  const std::string frame = BuildWiFiFrame(request, payload, withChecksum);
  env.link.Send(frame.data(), frame.size());
}

void SendPlain(const WiFiEnv& env, std::string_view text) {
  env.link.Send(text.data(), text.size());
}

std::string WiFiText(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return std::string();
  return std::string(buf,
                     static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace orbitrace
