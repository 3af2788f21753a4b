// Little-endian byte strings for the tests, benchmarks and fuzz targets: requests and files are
// put together as strings of wire integers, and answers read back, with the helpers of
// wire/WireFormat.h. Header-only, so that a benchmark or fuzz target needs no test library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "wire/WireFormat.h"

namespace orbitrace::test {

inline std::string U16(uint16_t v) {
  uint8_t b[2];
  PutU16(b, v);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

inline std::string U32(uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// The integer at byte `at` of `s`; std::out_of_range when `s` ends before it.
inline uint16_t ReadU16(const std::string& s, size_t at) {
  if (s.size() < 2 || at > s.size() - 2) throw std::out_of_range("ReadU16");
  return GetU16(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

inline uint32_t ReadU32(const std::string& s, size_t at) {
  if (s.size() < 4 || at > s.size() - 4) throw std::out_of_range("ReadU32");
  return GetU32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

}  // namespace orbitrace::test
