/*
 * Holds client addresses as 16 bytes, with IPv4 in its mapped form, and matches them against
 * address block lists. Parse tries the IPv4 text reader first and then the IPv6 one.
 * AddressBlocks::Parse splits a list at commas, trims each entry and reads an optional prefix. An
 * IPv4 prefix is moved past the 96 mapped bits, so Contains checks every block with one bit-prefix
 * comparison.
 */
#include "core/ClientAddress.h"

#include <cstring>

#include "core/ProxyHeader.h"

namespace orbitrace {

namespace {

// The first 12 bytes of ::ffff:0:0/96. IsIPv4 compares against them, so an IPv6 address given with
// this prefix also counts as IPv4.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::string_view Trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A prefix length of one to three digits, at most `max`.
bool ParsePrefix(std::string_view bits, uint32_t max, uint32_t& prefix) {
  // With at most three digits the value stays at most 999, so it cannot overflow; "0128" is
  // refused while "08" is read as 8.
  if (bits.empty() || bits.size() > 3) return false;
  prefix = 0;
  for (const char c : bits) {
    if (c < '0' || c > '9') return false;
    prefix = prefix * 10 + static_cast<uint32_t>(c - '0');
  }
  return prefix <= max;
}

// Whether the first `prefix` bits of `a` and `b` are equal.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                uint32_t prefix) {
  // Example for prefix 20: two whole bytes are compared, then rest 4 gives mask 0xF0 for byte 2.
  // For prefix 128 the rest is 0 and the function returns before it reads a[16].
  const uint32_t whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const uint32_t rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

ClientAddress ClientAddress::IPv4(uint32_t hostOrder) {
  ClientAddress a;
  std::memcpy(a.bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
  // Most significant byte first, so 0x0A000001 becomes 10, 0, 0, 1 in bytes 12 to 15.
  a.bytes[12] = static_cast<uint8_t>(hostOrder >> 24);
  a.bytes[13] = static_cast<uint8_t>(hostOrder >> 16);
  a.bytes[14] = static_cast<uint8_t>(hostOrder >> 8);
  a.bytes[15] = static_cast<uint8_t>(hostOrder);
  a.known = true;
  return a;
}

ClientAddress ClientAddress::IPv6(const uint8_t (&address)[16]) {
  ClientAddress a;
  std::memcpy(a.bytes.data(), address, sizeof address);
  a.known = true;
  return a;
}

ClientAddress ClientAddress::Parse(std::string_view text) {
  uint32_t v4 = 0;
  if (ParseIPv4(text, v4)) return IPv4(v4);
  uint8_t v6[16];
  if (ParseIPv6(text, v6)) return IPv6(v6);
  return ClientAddress();
}

bool ClientAddress::IsIPv4() const {
  return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::string ClientAddress::Text() const {
  if (!known) return "?";
  if (IsIPv4()) {
    return FormatIPv4(static_cast<uint32_t>(bytes[12]) << 24 |
                      static_cast<uint32_t>(bytes[13]) << 16 |
                      static_cast<uint32_t>(bytes[14]) << 8 | bytes[15]);
  }
  uint8_t v6[16];
  std::memcpy(v6, bytes.data(), sizeof v6);
  return FormatIPv6(v6);
}

AddressBlocks AddressBlocks::Parse(std::string_view list, std::vector<std::string>* rejected,
                                   bool withIPv6) {
  AddressBlocks blocks;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = Trimmed(list.substr(0, comma));
    // Without a comma this was the last entry, and the loop ends; a trailing comma also leaves an
    // empty list.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    const std::string_view text = entry.substr(0, slash);
    uint32_t v4 = 0;
    ClientAddress address;
    // When neither reader succeeds, the address stays unknown and the entry is rejected; with
    // withIPv6 false every IPv6 entry ends up here.
    uint32_t bits = 0;  // bits of the family's own address
    if (ParseIPv4(text, v4)) {
      address = ClientAddress::IPv4(v4);
      bits = 32;
    } else if (withIPv6) {
      address = ClientAddress::Parse(text);
      bits = 128;
    }
    uint32_t prefix = bits;
    bool ok = address.known;
    if (ok && slash != std::string_view::npos)
      ok = ParsePrefix(entry.substr(slash + 1), bits, prefix);
    if (!ok) {
      if (rejected != nullptr) rejected->emplace_back(entry);
      continue;
    }
    // An IPv4 block covers the mapped addresses: its prefix counts after the 96 mapped bits.
    blocks.blocks_.push_back(Block{address.bytes, prefix + (128 - bits)});
  }
  return blocks;
}

bool AddressBlocks::Contains(const ClientAddress& address) const {
  // An unknown address matches no block, not even "::/0", whose prefix 0 matches every known
  // address.
  if (!address.known) return false;
  for (const Block& b : blocks_)
    if (SamePrefix(address.bytes, b.network, b.prefix)) return true;
  return false;
}

}  // namespace orbitrace
