#include "tools/ProxyLine.h"

#include "core/ProxyHeader.h"

namespace orbitrace::tools {

std::optional<std::string> ProxyV1Line(const std::string& source, uint16_t sourcePort,
                                       uint16_t serverPort) {
  uint32_t v4 = 0;
  uint8_t v6[16];
  std::string line;
  if (ParseIPv4(source, v4)) {
    line = "PROXY TCP4 " + source + " 127.0.0.1 ";
  } else if (ParseIPv6(source, v6)) {
    line = "PROXY TCP6 " + source + " ::1 ";
  } else {
    return std::nullopt;
  }
  return line + std::to_string(sourcePort) + " " + std::to_string(serverPort) + "\r\n";
}

std::optional<std::string> NthIPv4(const std::string& first, uint32_t index) {
  uint32_t address = 0;
  if (!ParseIPv4(first, address) || index > UINT32_MAX - address) return std::nullopt;
  return FormatIPv4(address + index);
}

}  // namespace orbitrace::tools
