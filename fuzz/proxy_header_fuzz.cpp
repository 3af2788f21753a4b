// Feeds arbitrary bytes to the PROXY header parser, as any client of a port with the PROXY
// protocol on could send them, and checks what it says against the bytes:
// - a complete header lies inside the input and within the size limits, reads the same from its
//   own bytes alone, and is still incomplete one byte short;
// - "need more" never comes at the size limit, and a refusal stays one whatever follows;
// - a carried address is in canonical form: read back and written again it is the same text.
// The input as text also goes through the address readers and the ProxyFrom list.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ProxyHeader.h"
#include "core/ProxySources.h"

namespace orbitrace {
namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

ProxyHeader Parse(const std::string& bytes) {
  return ParseProxyHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void CheckCanonical(const ProxyHeader& h) {
  if (h.sourceIsV6) {
    uint8_t bytes[16];
    Check(ParseIPv6(h.sourceAddress, bytes));
    Check(FormatIPv6(bytes) == h.sourceAddress);
  } else {
    uint32_t address = 0;
    Check(ParseIPv4(h.sourceAddress, address));
    Check(FormatIPv4(address) == h.sourceAddress);
  }
}

void CheckText(std::string_view text) {
  uint8_t v6[16];
  if (ParseIPv6(text, v6)) {
    uint8_t again[16];
    Check(ParseIPv6(FormatIPv6(v6), again));
    Check(std::string_view(reinterpret_cast<char*>(v6), 16) ==
          std::string_view(reinterpret_cast<char*>(again), 16));
  }
  uint32_t v4 = 0;
  if (ParseIPv4(text, v4)) Check(FormatIPv4(v4) == text);
  const ProxySources sources = ProxySources::Parse(text);
  if (sources.Empty()) Check(!sources.Allows(0x7F000001));
}

}  // namespace
}  // namespace orbitrace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbitrace;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const ProxyHeader h = ParseProxyHeader(data, size);
  switch (h.status) {
    case ProxyParse::Done: {
      Check(h.fault == ProxyFault::None);
      Check(h.length > 0 && h.length <= size && h.length <= kProxyHeaderMaxLength);
      if (data[0] == 'P') Check(h.length <= kProxyV1MaxLength);
      const ProxyHeader own = Parse(bytes.substr(0, h.length));
      Check(own.status == ProxyParse::Done && own.length == h.length);
      Check(own.carriesAddress == h.carriesAddress && own.sourceAddress == h.sourceAddress &&
            own.sourcePort == h.sourcePort);
      Check(Parse(bytes.substr(0, h.length - 1)).status == ProxyParse::NeedMore);
      if (h.carriesAddress) CheckCanonical(h);
      break;
    }
    case ProxyParse::NeedMore:
      Check(size < kProxyHeaderMaxLength);
      Check(h.fault == ProxyFault::None);
      break;
    case ProxyParse::Invalid: {
      Check(h.fault != ProxyFault::None);
      const ProxyHeader longer = Parse(bytes + "\r\n\r\n");
      Check(longer.status == ProxyParse::Invalid && longer.fault == h.fault);
      break;
    }
  }
  CheckText(bytes);
  return 0;
}
