/*
 * Parses a comma-separated list of IPv4 addresses and CIDR blocks into network and mask pairs.
 * Allows tests an address against each pair in turn.
 */
#include "core/ProxySources.h"

#include "core/ProxyHeader.h"

namespace orbitrace {

namespace {

std::string_view Trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

ProxySources ProxySources::Parse(std::string_view list, std::vector<std::string>* rejected) {
  ProxySources sources;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = Trimmed(list.substr(0, comma));
    // The last entry leaves the list empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    uint32_t address = 0;
    uint32_t prefix = 32;
    bool ok = ParseIPv4(entry.substr(0, slash), address);
    if (ok && slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      prefix = 0;
      ok = !bits.empty() && bits.size() <= 2;
      for (const char c : bits) {
        if (c < '0' || c > '9') ok = false;
        // The prefix is limited to two digits, e.g. "16" gives 16.
        prefix = prefix * 10 + static_cast<uint32_t>(c - '0');
      }
      ok = ok && prefix <= 32;
    }
    if (!ok) {
      if (rejected != nullptr) rejected->emplace_back(entry);
      continue;
    }
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    sources.blocks_.push_back(Block{address & mask, mask});
  }
  return sources;
}

bool ProxySources::Allows(uint32_t address) const {
  for (const Block& b : blocks_)
    if ((address & b.mask) == b.network) return true;
  return false;
}

}  // namespace orbitrace
