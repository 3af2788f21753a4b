// Where a client comes from, as the server judges it: its address (IPv4 or IPv6), and lists of
// address blocks ("10.0.0.0/8", "2001:db8::/32") that a setting names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbitrace {

// A client's address. IPv4 addresses are held in their IPv4-mapped IPv6 form (::ffff:a.b.c.d),
// so that one comparison serves both families.
struct ClientAddress {
  std::array<uint8_t, 16> bytes{};
  bool known = false;  // false: the address could not be learned

  static ClientAddress IPv4(uint32_t hostOrder);
  static ClientAddress IPv6(const uint8_t (&address)[16]);
  // An address in text form, IPv4 or IPv6; unknown when `text` is neither.
  static ClientAddress Parse(std::string_view text);

  bool IsIPv4() const;
  // The dotted form of an IPv4 address, the canonical form of an IPv6 one, "?" when unknown.
  std::string Text() const;
  bool operator==(const ClientAddress&) const = default;
};

// Address blocks: single addresses and CIDR blocks of either family.
class AddressBlocks {
 public:
  // Reads a comma-separated list of addresses and CIDR blocks; blanks around an entry are
  // ignored, and so are empty entries. A block's host bits need not be zero. With `withIPv6`
  // false only IPv4 entries are read. Entries that cannot be read are left out and listed in
  // `rejected` when given.
  static AddressBlocks Parse(std::string_view list, std::vector<std::string>* rejected = nullptr,
                             bool withIPv6 = true);

  bool Contains(const ClientAddress& address) const;
  bool Empty() const { return blocks_.empty(); }

 private:
  struct Block {
    std::array<uint8_t, 16> network;
    uint32_t prefix;  // leading bits that count, of the 128
  };
  std::vector<Block> blocks_;
};

}  // namespace orbitrace
