/*
 * Converts text between UTF-8 and CP1251 and decides which of the two an operator's file is in.
 * Both directions share one mapping: bytes below 0x80 are ASCII, 0xC0..0xFF map by arithmetic onto
 * U+0410..U+044F, and 0x80..0xBF go through kHigh. Utf8ToCp1251 decodes each sequence to a code
 * point for FromCodePoint, and Cp1251ToUtf8 encodes code points with AppendUtf8. DecodeText and
 * EncodeText copy UTF-8 unchanged and send the ANSI case to the platform's AnsiToUtf8 and
 * Utf8ToAnsi.
 */
#include "platform/TextCodec.h"

#include <cstdint>

namespace orbitrace {

namespace {

// Unicode code points of CP1251 bytes 0x80..0xBF. The code page leaves 0x98 unassigned; Windows
// maps it to U+0098 and back, and so does this table, so that every byte survives a round trip.
constexpr uint16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

char FromCodePoint(uint32_t cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  // The 64 letters U+0410..U+044F sit in order at 0xC0..0xFF, so an offset replaces a table
  // search: U+0416 gives 0xC0 + 6 = 0xC6.
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<char>(0xC0 + (cp - 0x0410));
  // Any other code point is searched linearly among the 64 high entries. One found nowhere becomes
  // '?', and so does any code point above U+FFFF.
  for (int i = 0; i < 64; ++i) {
    if (kHigh[i] != 0 && kHigh[i] == cp) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// Writes at most three bytes, which is enough for every code point the CP1251 mapping yields. For
// example, U+0416 gives 0xD0 (0xC0 | 0x10) and then 0x96 (0x80 | 0x16).
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    const auto b0 = static_cast<uint8_t>(utf8[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    int len = 0;
    uint32_t cp = 0;
    // The lead byte fixes the sequence length and supplies the low payload bits. A stray
    // continuation byte, or a byte of 0xF8..0xFF, falls to the else branch.
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    // A sequence cut off by the end of the input yields one '?' and ends the conversion.
    if (i + static_cast<size_t>(len) > n) {
      out.push_back('?');
      break;
    }
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(utf8[i + static_cast<size_t>(k)]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six payload bits: 0xD0 0x96 gives (0x10 << 6) | 0x16 = 0x416.
      cp = (cp << 6) | (b & 0x3F);
    }
    // On a bad continuation byte only the lead byte is skipped, so the byte that broke the
    // sequence is read again as a new start.
    if (!ok) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(FromCodePoint(cp));
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
  std::string out;
  out.reserve(cp1251.size() * 2);
  for (char c : cp1251) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b >= 0xC0) {
      AppendUtf8(out, 0x0410u + (b - 0xC0u));
    } else {
      const uint16_t cp = kHigh[b - 0x80];
      AppendUtf8(out, cp == 0 ? static_cast<uint32_t>('?') : cp);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t least = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1Fu;
      least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0Fu;
      least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07u;
      least = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects overlong forms by the minimum for each length (0xE0 0x80 0x80 decodes to 0, below
    // 0x800), values past U+10FFFF, and UTF-16 surrogates.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

TextEncoding DetectTextEncoding(std::string_view bytes, bool bom) {
  // On Windows the bytes are never inspected, so a file without a mark is taken as ANSI there.
  if (bom) return TextEncoding::Utf8;
#ifdef _WIN32
  (void)bytes;
  return TextEncoding::Ansi;
#else
  return IsValidUtf8(bytes) ? TextEncoding::Utf8 : TextEncoding::Ansi;
#endif
}

std::string DecodeText(std::string_view bytes, TextEncoding encoding) {
  return encoding == TextEncoding::Utf8 ? std::string(bytes) : AnsiToUtf8(bytes);
}

std::string EncodeText(std::string_view utf8, TextEncoding encoding) {
  return encoding == TextEncoding::Utf8 ? std::string(utf8) : Utf8ToAnsi(utf8);
}

}  // namespace orbitrace
