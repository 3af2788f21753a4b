/*
 * Implements the shared WiFi helpers: a command's idle limit, data buffer allocation, sending
 * replies over the link and formatting log texts.
 */
#include "wifi/WiFiProtocol.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace orbitrace {

// Commands 4, 5 and 7 get the long limit, 64 and 65 the identify limit, and any other byte,
// invalid ones included, the short one.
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

std::unique_ptr<char[]> AllocateBuffer(const WiFiOptions& options, size_t size) {
  if (options.allocate != nullptr) return options.allocate(size);
  // The nothrow form makes a failed allocation return null instead of throwing.
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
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
  // An encoding error gives an empty text.
  if (n < 0) return std::string();
  // n counts the full result, so a 300-character text keeps only the 255 characters that fit
  // before the terminator.
  return std::string(buf,
                     static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace orbitrace
