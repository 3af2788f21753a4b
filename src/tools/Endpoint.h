// The server address a tool is pointed at: "HOST:PORT" from its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orbitrace::tools {

struct Endpoint {
  std::string host;
  uint16_t port = 0;

  std::string Text() const { return host + ":" + std::to_string(port); }
};

// "HOST:PORT" with a port of 1 to 65535 and a host that is not empty; nothing otherwise.
std::optional<Endpoint> ParseEndpoint(const std::string& text);

}  // namespace orbitrace::tools
