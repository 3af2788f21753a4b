// The PROXY protocol header a TCP load balancer puts in front of a proxied stream to tell the
// server who the real client is: version 1 is one text line ("PROXY TCP4 src dst sport dport"
// followed by CR LF, or TCP6, or UNKNOWN), version 2 a binary block (a 12-byte signature, the
// version and command, the address family, a 16-bit length, the addresses and optional TLVs).
// Pure code: bytes in, the outcome out; nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orbitrace {

// The longest version 1 line, CR LF included.
inline constexpr size_t kProxyV1MaxLength = 107;
// The fixed part of a version 2 header, and the most address and TLV bytes taken after it.
inline constexpr size_t kProxyV2FixedSize = 16;
inline constexpr size_t kProxyV2MaxPayload = 512;
// No header is longer than this.
inline constexpr size_t kProxyHeaderMaxLength = kProxyV2FixedSize + kProxyV2MaxPayload;

enum class ProxyParse : uint8_t {
  NeedMore,  // the bytes so far can still start a valid header
  Done,      // a complete header of `length` bytes
  Invalid,   // no valid header can start with these bytes
};

// Why a header is invalid.
enum class ProxyFault : uint8_t {
  None,
  Signature,  // neither "PROXY " nor the version 2 signature
  Version,    // a version 2 header whose version is not 2
  Command,    // a version 2 command other than LOCAL and PROXY
  Family,     // an unknown protocol (v1) or address family (v2)
  Address,    // an address or a port that cannot be read (v1)
  Length,     // a version 2 length too short for the addresses of its family
  TooLong,    // longer than kProxyV1MaxLength, or a version 2 length over kProxyV2MaxPayload
};

struct ProxyHeader {
  ProxyParse status = ProxyParse::NeedMore;
  ProxyFault fault = ProxyFault::None;
  // Header bytes, when Done: the protocol's own bytes start right after them.
  size_t length = 0;
  // False for a header that carries no client (v1 UNKNOWN, v2 LOCAL or UNSPEC): the connection
  // then keeps the socket's own peer.
  bool carriesAddress = false;
  bool sourceIsV6 = false;
  // The client: an IPv4 address in dotted form, or an IPv6 address in its canonical text form
  // (lower case, the longest run of zero groups shortened to "::", IPv4-mapped as ::ffff:a.b.c.d).
  std::string sourceAddress;
  uint16_t sourcePort = 0;
};

// Reads the header at the start of `data`. NeedMore says nothing is wrong yet; the header is
// then longer than `size` bytes (and never longer than kProxyHeaderMaxLength).
ProxyHeader ParseProxyHeader(const uint8_t* data, size_t size);

// A short description of `fault` for the log.
const char* ProxyFaultText(ProxyFault fault);

// A dotted IPv4 address (four decimal numbers up to 255, no leading zeros) into host byte order;
// false when `text` is not one.
bool ParseIPv4(std::string_view text, uint32_t& address);
// An IPv6 address in any of its text forms ("::" shortening, a dotted IPv4 tail) into its 16
// bytes; false when `text` is not one.
bool ParseIPv6(std::string_view text, uint8_t (&address)[16]);
std::string FormatIPv4(uint32_t address);
std::string FormatIPv6(const uint8_t (&address)[16]);

}  // namespace orbitrace
