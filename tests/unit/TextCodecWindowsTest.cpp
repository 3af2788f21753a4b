// On Windows the code page conversion is checked against the system's own tables for code page
// 1251, byte by byte in both directions, so that the files this server writes read back the same
// in every Windows program.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/TextCodec.h"

namespace orbitrace {
namespace {

std::string SystemCp1251ToUtf8(unsigned char byte) {
  const char in = static_cast<char>(byte);
  wchar_t wide[2] = {};
  const int n = MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, &in, 1, wide, 2);
  if (n != 1) return std::string();  // a byte the code page leaves unassigned
  char out[8] = {};
  const int m = WideCharToMultiByte(CP_UTF8, 0, wide, 1, out, sizeof out, nullptr, nullptr);
  return std::string(out, static_cast<size_t>(m));
}

TEST(TextCodecWindowsTest, EveryByteMatchesTheSystemCodePage) {
  int assigned = 0;
  for (int b = 1; b < 256; ++b) {
    const std::string system = SystemCp1251ToUtf8(static_cast<unsigned char>(b));
    const std::string byte(1, static_cast<char>(b));
    if (system.empty()) {
      // Unassigned: shown as '?' and never produced from text.
      EXPECT_EQ(Cp1251ToUtf8(byte), "?") << "byte " << b;
      continue;
    }
    ++assigned;
    EXPECT_EQ(Cp1251ToUtf8(byte), system) << "byte " << b;
    EXPECT_EQ(Utf8ToCp1251(system), byte) << "byte " << b;
  }
  EXPECT_GE(assigned, 254);
}

}  // namespace
}  // namespace orbitrace
#endif
