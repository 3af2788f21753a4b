// The addresses proxied connections may come from (ProxyFrom): IPv4 addresses and CIDR blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ClientAddress.h"

namespace orbitrace {

inline constexpr char kDefaultProxyFrom[] = "127.0.0.1";

class ProxySources {
 public:
  // Reads a comma-separated list of IPv4 addresses ("10.0.0.5") and CIDR blocks
  // ("10.1.0.0/16"); blanks around an entry are ignored, and so are empty entries. A block's
  // host bits need not be zero. Entries that cannot be read are left out and listed in
  // `rejected` when given.
  static ProxySources Parse(std::string_view list, std::vector<std::string>* rejected = nullptr) {
    ProxySources sources;
    sources.blocks_ = AddressBlocks::Parse(list, rejected, false);
    return sources;
  }

  // Whether the IPv4 address `address` (host byte order) lies in one of the entries.
  bool Allows(uint32_t address) const { return blocks_.Contains(ClientAddress::IPv4(address)); }
  bool Empty() const { return blocks_.Empty(); }

 private:
  AddressBlocks blocks_;
};

}  // namespace orbitrace
