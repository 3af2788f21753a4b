// PROXY protocol headers as byte strings, for the unit and integration tests. Header-only.
#pragma once

#include <cstdint>
#include <string>

namespace orbitrace::test {

inline const std::string kProxyV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: the signature, `versionCommand`, `family`, `length` (big-endian) and
// `rest` (addresses and TLVs). `length` defaults to the size of `rest`.
inline std::string ProxyV2(uint8_t versionCommand, uint8_t family, const std::string& rest,
                           int length = -1) {
  const auto n = static_cast<uint16_t>(length < 0 ? rest.size() : static_cast<size_t>(length));
  std::string h = kProxyV2Signature;
  h += static_cast<char>(versionCommand);
  h += static_cast<char>(family);
  h += static_cast<char>(n >> 8);
  h += static_cast<char>(n & 0xFF);
  return h + rest;
}

inline std::string BigEndian16(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The address block of a TCP4 header: source a.b.c.d:port, destination 127.0.0.1:2224.
inline std::string ProxyV2Tcp4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return std::string{static_cast<char>(a),
                     static_cast<char>(b),
                     static_cast<char>(c),
                     static_cast<char>(d),
                     127,
                     0,
                     0,
                     1} +
         BigEndian16(port) + BigEndian16(2224);
}

// The address block of a TCP6 header: source `source` (16 bytes):port, destination ::1:2224.
inline std::string ProxyV2Tcp6(const std::string& source, uint16_t port) {
  return source + std::string(15, '\0') + '\1' + BigEndian16(port) + BigEndian16(2224);
}

}  // namespace orbitrace::test
