/*
 * Parses a PROXY header from whatever prefix of the stream has arrived so far, with no state kept
 * between calls. The caller passes a growing prefix each time, and every call returns NeedMore,
 * Done with the header length and source, or Invalid with a fault. ParseProxyHeader picks ParseV1
 * or ParseV2 by the first byte. The IPv4 and IPv6 text parsers check the v1 address fields, the
 * formatters write both versions' sources in one text form, and ParseDecimal is shared by ports
 * and dotted quads.
 */
#include "core/ProxyHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orbitrace {

namespace {

constexpr char kV1Prefix[] = "PROXY ";
// The size excludes the terminating NUL, so this is 6.
constexpr size_t kV1PrefixSize = sizeof kV1Prefix - 1;
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Version 2: the command (low half of byte 12) and the family and transport (byte 13).
constexpr uint8_t kV2Local = 0x0;
constexpr uint8_t kV2Proxy = 0x1;
constexpr uint8_t kV2Unspec = 0x00;
constexpr uint8_t kV2Tcp4 = 0x11;
constexpr uint8_t kV2Tcp6 = 0x21;
// Source and destination addresses, then source and destination ports.
constexpr size_t kV2Tcp4Size = 4 + 4 + 2 + 2;
constexpr size_t kV2Tcp6Size = 16 + 16 + 2 + 2;

ProxyHeader Invalid(ProxyFault fault) {
  ProxyHeader h;
  h.status = ProxyParse::Invalid;
  h.fault = fault;
  return h;
}

// carriesAddress stays false, so the caller keeps the socket's peer.
ProxyHeader DoneWithoutAddress(size_t length) {
  ProxyHeader h;
  h.status = ProxyParse::Done;
  h.length = length;
  return h;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of at most `maxDigits` digits without leading zeros, up to `max`.
bool ParseDecimal(std::string_view text, size_t maxDigits, uint32_t max, uint32_t& value) {
  // Leading zeros are refused ("08" fails, "0" passes). Because the digit count is capped before
  // the loop, value cannot overflow; five digits are at most 99999.
  if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= max;
}

bool ParsePort(std::string_view text, uint16_t& port) {
  uint32_t value = 0;
  if (!ParseDecimal(text, 5, 0xFFFF, value)) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

uint16_t GetBE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t GetBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// "PROXY TCP4 src dst sport dport\r\n", the same with TCP6, or "PROXY UNKNOWN" followed by
// anything up to CR LF.
ProxyHeader ParseV1(const uint8_t* data, size_t size) {
  // Only the bytes that have arrived are compared, so "PRO" passes and falls through to NeedMore.
  if (std::memcmp(data, kV1Prefix, std::min(size, kV1PrefixSize)) != 0)
    return Invalid(ProxyFault::Signature);
  // The CR may stand at most two bytes before the length limit.
  const size_t crLimit = kProxyV1MaxLength - 1;
  size_t cr = kV1PrefixSize;
  for (; cr < std::min(size, crLimit); ++cr) {
    if (data[cr] == '\r') break;
    if (data[cr] == '\n' || data[cr] == '\0') return Invalid(ProxyFault::Address);
  }
  // A CR found past the limit, or none in the first 106 bytes, makes the line too long. If fewer
  // bytes have arrived and none is CR, cr equals size and the next check returns NeedMore.
  if (cr >= crLimit) return Invalid(ProxyFault::TooLong);
  if (cr + 1 >= size) return ProxyHeader{};  // the CR LF (or its LF) is still to come
  if (data[cr + 1] != '\n') return Invalid(ProxyFault::Address);
  // The length counts CR LF, so at most 105 + 2 = 107.
  const size_t length = cr + 2;

  const std::string_view line(reinterpret_cast<const char*>(data) + kV1PrefixSize,
                              cr - kV1PrefixSize);
  std::string_view fields[5];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    // A sixth field is refused before it is stored, which keeps the index inside fields.
    if (count == 5) return Invalid(ProxyFault::Address);  // more than five fields
    // Without a further space the field runs to the end of the line. A double space yields an
    // empty field, which later parsing refuses.
    fields[count++] = line.substr(start, space == std::string_view::npos ? space : space - start);
    // UNKNOWN is accepted whatever follows it, as soon as the first field is read.
    if (count == 1 && fields[0] == "UNKNOWN") return DoneWithoutAddress(length);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  const bool v4 = fields[0] == "TCP4";
  if (!v4 && fields[0] != "TCP6") return Invalid(ProxyFault::Family);
  // The family is checked first, so an unknown protocol with a wrong field count reports Family.
  if (count != 5) return Invalid(ProxyFault::Address);

  ProxyHeader h;
  uint16_t destinationPort = 0;
  // The destination port and addresses are checked for form, but only the source is kept.
  if (!ParsePort(fields[3], h.sourcePort) || !ParsePort(fields[4], destinationPort))
    return Invalid(ProxyFault::Address);
  if (v4) {
    uint32_t source = 0, destination = 0;
    if (!ParseIPv4(fields[1], source) || !ParseIPv4(fields[2], destination))
      return Invalid(ProxyFault::Address);
    // The source is written again from its parsed value, so "2001:DB8::1" is stored as
    // "2001:db8::1".
    h.sourceAddress = FormatIPv4(source);
  } else {
    uint8_t source[16], destination[16];
    if (!ParseIPv6(fields[1], source) || !ParseIPv6(fields[2], destination))
      return Invalid(ProxyFault::Address);
    h.sourceAddress = FormatIPv6(source);
    h.sourceIsV6 = true;
  }
  h.status = ProxyParse::Done;
  h.length = length;
  h.carriesAddress = true;
  return h;
}

// The signature, the version and command byte, the family byte, the big-endian length of what
// follows, the addresses of the family, then TLVs up to that length (skipped).
ProxyHeader ParseV2(const uint8_t* data, size_t size) {
  if (std::memcmp(data, kV2Signature, std::min(size, sizeof kV2Signature)) != 0)
    return Invalid(ProxyFault::Signature);
  // Sixteen bytes are needed before the version, command, family and length can be read.
  if (size < kProxyV2FixedSize) return ProxyHeader{};
  if (data[12] >> 4 != 2) return Invalid(ProxyFault::Version);
  const uint8_t command = data[12] & 0x0F;
  if (command != kV2Local && command != kV2Proxy) return Invalid(ProxyFault::Command);
  const uint8_t family = data[13];
  // The length is big-endian: bytes 0x00 0x0C give 12, exactly the TCP4 address block.
  const size_t payload = GetBE16(data + 14);
  // A cap of 512 keeps any accepted header within kProxyHeaderMaxLength, the caller's buffer size.
  if (payload > kProxyV2MaxPayload) return Invalid(ProxyFault::TooLong);
  // A LOCAL header (the balancer's own health check) keeps the real endpoints whatever family
  // it names.
  size_t addresses = 0;
  if (command == kV2Proxy) {
    if (family == kV2Tcp4) {
      addresses = kV2Tcp4Size;
    } else if (family == kV2Tcp6) {
      addresses = kV2Tcp6Size;
    } else if (family != kV2Unspec) {
      return Invalid(ProxyFault::Family);
    }
  }
  // For example, TCP6 with payload 12 is a Length fault. LOCAL and UNSPEC need 0 address bytes, so
  // any payload passes.
  if (payload < addresses) return Invalid(ProxyFault::Length);
  const size_t length = kProxyV2FixedSize + payload;
  // The length includes the TLVs, so the caller waits for and takes them too.
  if (size < length) return ProxyHeader{};
  if (addresses == 0) return DoneWithoutAddress(length);

  ProxyHeader h;
  const uint8_t* a = data + kProxyV2FixedSize;
  if (family == kV2Tcp4) {
    h.sourceAddress = FormatIPv4(GetBE32(a));
    // The source port follows two 4-byte addresses, at offset 8; for IPv6 it follows two 16-byte
    // addresses, at 32.
    h.sourcePort = GetBE16(a + 8);
  } else {
    uint8_t source[16];
    std::memcpy(source, a, sizeof source);
    h.sourceAddress = FormatIPv6(source);
    h.sourcePort = GetBE16(a + 32);
    h.sourceIsV6 = true;
  }
  h.status = ProxyParse::Done;
  h.length = length;
  h.carriesAddress = true;
  return h;
}

}  // namespace

ProxyHeader ParseProxyHeader(const uint8_t* data, size_t size) {
  // No bytes yet cannot be wrong.
  if (size == 0) return ProxyHeader{};
  if (data[0] == static_cast<uint8_t>(kV1Prefix[0])) return ParseV1(data, size);
  if (data[0] == kV2Signature[0]) return ParseV2(data, size);
  return Invalid(ProxyFault::Signature);
}

const char* ProxyFaultText(ProxyFault fault) {
  switch (fault) {
    case ProxyFault::None:
      return "";
    case ProxyFault::Signature:
      return "нет заголовка PROXY";
    case ProxyFault::Version:
      return "неизвестная версия заголовка PROXY";
    case ProxyFault::Command:
      return "неизвестная команда заголовка PROXY";
    case ProxyFault::Family:
      return "неизвестное семейство адресов в заголовке PROXY";
    case ProxyFault::Address:
      return "неверный адрес в заголовке PROXY";
    case ProxyFault::Length:
      return "адреса не помещаются в длину заголовка PROXY";
    case ProxyFault::TooLong:
      return "слишком длинный заголовок PROXY";
  }
  return "";
}

bool ParseIPv4(std::string_view text, uint32_t& address) {
  address = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.', start);
    // Parts 0 to 2 must end in a dot and part 3 must not, so "1.2.3" and "1.2.3.4.5" both fail.
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    uint32_t value = 0;
    if (!ParseDecimal(text.substr(start, dot == std::string_view::npos ? dot : dot - start), 3, 255,
                      value))
      return false;
    address = address << 8 | value;
    start = dot + 1;
  }
  return true;
}

bool ParseIPv6(std::string_view text, uint8_t (&address)[16]) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // the group index where "::" stands
  size_t i = 0;
  // A leading "::" sets the gap at group 0, while a lone leading colon is refused below.
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return false;
  } else if (text.empty()) {
    return false;
  }
  while (i < text.size()) {
    const size_t colon = text.find(':', i);
    const std::string_view part =
        text.substr(i, colon == std::string_view::npos ? colon : colon - i);
    if (part.find('.') != std::string_view::npos) {
      // A dotted IPv4 address ends the text and fills the last two groups.
      uint32_t v4 = 0;
      // A dotted tail must be the last part and must leave two groups free, so at most six groups
      // may come before it.
      if (colon != std::string_view::npos || count > 6 || !ParseIPv4(part, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4 >> 16);
      groups[count++] = static_cast<uint16_t>(v4 & 0xFFFF);
      break;
    }
    // count == 8 stops a ninth group from being written.
    if (part.empty() || part.size() > 4 || count == 8) return false;
    uint32_t value = 0;
    for (const char c : part) {
      const int digit = HexValue(c);
      if (digit < 0) return false;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    groups[count++] = static_cast<uint16_t>(value);
    if (colon == std::string_view::npos) break;
    i = colon + 1;
    if (i < text.size() && text[i] == ':') {
      // A second "::" is refused, since the gap's size could not be known.
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return false;  // a lone colon at the end
    }
  }
  // Without a gap exactly eight groups are needed. With one there may be at most seven, since "::"
  // stands for at least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    std::copy(groups, groups + gap, full);
    // The groups after the gap move to the end: "fe80::1" gives groups fe80 and 1 with gap 1, so
    // full[0] = fe80 and full[7] = 1.
    std::copy(groups + gap, groups + count, full + 8 - (count - gap));
  }
  for (int g = 0; g < 8; ++g) {
    address[2 * g] = static_cast<uint8_t>(full[g] >> 8);
    address[2 * g + 1] = static_cast<uint8_t>(full[g] & 0xFF);
  }
  return true;
}

std::string FormatIPv4(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

std::string FormatIPv6(const uint8_t (&address)[16]) {
  // This is the IPv4-mapped prefix; such addresses keep a dotted tail.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0)
    return "::ffff:" + FormatIPv4(GetBE32(address + 12));
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = GetBE16(address + 2 * g);
  // The first longest run of at least two zero groups is written as "::".
  int bestStart = -1, bestLength = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLength) {
      bestStart = g;
      bestLength = end - g;
    }
    g = end;
  }
  std::string text;
  char hex[8];
  for (int g = 0; g < 8; ++g) {
    // For example, 2001,db8,0,0,0,0,0,1 has its run at 2 with length 5 and gives "2001:db8::1".
    if (g == bestStart) {
      text += "::";
      g += bestLength - 1;
      continue;
    }
    // No separator is added right after "::".
    if (!text.empty() && text.back() != ':') text += ':';
    // %x writes lower case without leading zeros.
    std::snprintf(hex, sizeof hex, "%x", groups[g]);
    text += hex;
  }
  return text;
}

}  // namespace orbitrace
