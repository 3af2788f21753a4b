/*
 * Checks the PROXY header reader in two layers: ParseProxyHeader is run over a table of byte
 * strings, ProxySources::Parse over allow-lists, and ReadProxyHeader over a real loopback socket.
 * The table pins each outcome (Done, NeedMore or Invalid with its fault) together with the
 * header's length and the client address it names. The socket tests check that the reader takes
 * exactly the header's bytes from the stream and leaves the rest for the protocol. They also check
 * that a refusal is reported as a log line and never as bytes sent back to the client.
 */
#include "core/ProxyHeader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProxyBytes.h"
#include "TestSupport.h"
#include "core/ProxyHandshake.h"
#include "core/ProxySources.h"

namespace orbitrace {
namespace {

using test::ProxyV2;
using test::ProxyV2Tcp4;
using test::ProxyV2Tcp6;

// Parses the string's bytes as they stand, embedded zero bytes included, since the length comes
// from size() and not from a terminator.
ProxyHeader Parse(const std::string& bytes) {
  return ParseProxyHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A field left at its default means "not checked" for length, and "no client address" for address.
struct HeaderCase {
  const char* name;
  std::string bytes;
  ProxyParse status;
  ProxyFault fault = ProxyFault::None;
  // For a complete header: its length (0: all of `bytes`), and the client it names (null: none).
  size_t length = 0;
  const char* address = nullptr;
  uint16_t port = 0;
};

// Sixteen raw address bytes; the cases below that use them expect these source addresses as text.
const std::string kV6Source("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
const std::string kMappedSource("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x01\x02\x03", 16);

std::vector<HeaderCase> HeaderCases() {
  using P = ProxyParse;
  using F = ProxyFault;
  // 14 bytes of "PROXY UNKNOWN ", 91 filler bytes and CR LF make 107 bytes, the longest v1 line
  // that is accepted; the next case adds one byte and expects TooLong.
  const std::string longest = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";
  return {
      // Version 1.
      {"v1 TCP4", "PROXY TCP4 192.168.0.1 10.0.0.1 56324 443\r\n", P::Done, F::None, 0,
       "192.168.0.1", 56324},
      {"v1 TCP4 followed by protocol bytes", "PROXY TCP4 10.0.0.9 10.0.0.1 1 2\r\n\x40\x01\r\nPRO",
       P::Done, F::None, 34, "10.0.0.9", 1},
      {"v1 TCP6, first of two equal zero runs shortened",
       "PROXY TCP6 2001:DB8:0:0:1:0:0:1 ::1 4000 2226\r\n", P::Done, F::None, 0,
       "2001:db8::1:0:0:1", 4000},
      {"v1 TCP6 with an IPv4 tail", "PROXY TCP6 ::ffff:10.1.2.3 1::2:3.4.5.6 0 65535\r\n", P::Done,
       F::None, 0, "::ffff:10.1.2.3", 0},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", P::Done},
      {"v1 UNKNOWN with ignored addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", P::Done},
      {"v1 of the longest length", longest, P::Done},
      {"v1 one byte too long", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", P::Invalid,
       F::TooLong},
      {"v1 without CR LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2" + std::string(100, ' '), P::Invalid,
       F::TooLong},
      {"v1 LF without CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", P::Invalid, F::Address},
      {"v1 CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\r\n", P::Invalid, F::Address},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", P::Invalid, F::Family},
      {"v1 no protocol", "PROXY \r\n", P::Invalid, F::Family},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 80\r\n", P::Invalid, F::Address},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", P::Invalid, F::Address},
      {"v1 double blank", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", P::Invalid, F::Address},
      {"v1 octet over 255", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", P::Invalid, F::Address},
      {"v1 port over 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", P::Invalid, F::Address},
      {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", P::Invalid, F::Address},
      {"v1 two gaps in IPv6", "PROXY TCP6 1::2::3 ::1 1 2\r\n", P::Invalid, F::Address},
      {"v1 nine IPv6 groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n", P::Invalid, F::Address},
      // Version 2.
      {"v2 PROXY TCP4", ProxyV2(0x21, 0x11, ProxyV2Tcp4(203, 0, 113, 7, 40000)), P::Done, F::None,
       0, "203.0.113.7", 40000},
      {"v2 PROXY TCP6 with TLVs skipped",
       ProxyV2(0x21, 0x21, ProxyV2Tcp6(kV6Source, 443) + std::string("\x04\0\x02xy\xEE\0", 7)),
       P::Done, F::None, 0, "2001:db8::1", 443},
      {"v2 PROXY TCP6 IPv4-mapped", ProxyV2(0x21, 0x21, ProxyV2Tcp6(kMappedSource, 7)), P::Done,
       F::None, 0, "::ffff:10.1.2.3", 7},
      {"v2 TCP4 followed by protocol bytes",
       ProxyV2(0x21, 0x11, ProxyV2Tcp4(10, 0, 0, 2, 9)) + "\x40\x41", P::Done, F::None, 28,
       "10.0.0.2", 9},
      {"v2 LOCAL", ProxyV2(0x20, 0x00, ""), P::Done},
      {"v2 LOCAL with addresses ignored", ProxyV2(0x20, 0x11, ProxyV2Tcp4(1, 2, 3, 4, 5)), P::Done},
      {"v2 PROXY UNSPEC", ProxyV2(0x21, 0x00, ""), P::Done},
      {"v2 largest payload",
       ProxyV2(0x21, 0x11, ProxyV2Tcp4(1, 2, 3, 4, 5) + std::string(kProxyV2MaxPayload - 12, 'T')),
       P::Done, F::None, 0, "1.2.3.4", 5},
      {"v2 payload over the limit", ProxyV2(0x21, 0x11, ProxyV2Tcp4(1, 2, 3, 4, 5), 513),
       P::Invalid, F::TooLong},
      {"v2 version 1", ProxyV2(0x11, 0x11, ProxyV2Tcp4(1, 2, 3, 4, 5)), P::Invalid, F::Version},
      {"v2 unknown command", ProxyV2(0x22, 0x11, ProxyV2Tcp4(1, 2, 3, 4, 5)), P::Invalid,
       F::Command},
      {"v2 UDP4", ProxyV2(0x21, 0x12, ProxyV2Tcp4(1, 2, 3, 4, 5)), P::Invalid, F::Family},
      {"v2 UNIX stream", ProxyV2(0x21, 0x31, std::string(216, 'u')), P::Invalid, F::Family},
      {"v2 TCP4 addresses overrun the length", ProxyV2(0x21, 0x11, "12345678", 8), P::Invalid,
       F::Length},
      {"v2 TCP6 addresses overrun the length", ProxyV2(0x21, 0x21, ProxyV2Tcp4(1, 2, 3, 4, 5), 12),
       P::Invalid, F::Length},
      {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + std::string(16, '\0'),
       P::Invalid, F::Signature},
      // Neither.
      {"protocol bytes without a header", std::string("\x40\0\0\0\x01", 5), P::Invalid,
       F::Signature},
      {"lower-case v1", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", P::Invalid, F::Signature},
      {"HTTP request", "GET / HTTP/1.0\r\n\r\n", P::Invalid, F::Signature},
      {"v1 prefix broken late", "PROXX", P::Invalid, F::Signature},
  };
}

// Each case is checked three ways: the whole string, every shorter prefix and the string with a
// second header appended.
TEST(ProxyHeaderTest, TableOfHeaders) {
  for (const HeaderCase& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    const ProxyHeader h = Parse(c.bytes);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.fault, c.fault);
    // Length and address mean nothing for a refused or unfinished header, so the checks stop here.
    if (c.status != ProxyParse::Done) continue;
    // A case length of 0 stands for the whole string, as in the table.
    const size_t length = c.length == 0 ? c.bytes.size() : c.length;
    EXPECT_EQ(h.length, length);
    EXPECT_EQ(h.carriesAddress, c.address != nullptr);
    if (c.address != nullptr) {
      EXPECT_EQ(h.sourceAddress, c.address);
      EXPECT_EQ(h.sourcePort, c.port);
    }
    // Arriving a byte at a time, the header is never complete early nor refused; bytes after
    // it change nothing.
    for (size_t n = 0; n < length; ++n) {
      // Prefixes of length 0 up to length-1 must all ask for more bytes. The loop does not run for
      // refused cases such as "PROXX", which are only refused once the differing byte arrives.
      const ProxyHeader part = Parse(c.bytes.substr(0, n));
      ASSERT_EQ(part.status, ProxyParse::NeedMore) << "after " << n << " bytes";
    }
    // A second, complete header is appended; the reader must stop at the first and report the same
    // length and source.
    const ProxyHeader more = Parse(c.bytes + "\r\nPROXY TCP4 9.9.9.9 9.9.9.9 9 9\r\n");
    EXPECT_EQ(more.length, length);
    EXPECT_EQ(more.sourceAddress, h.sourceAddress);
  }
}

TEST(ProxyHeaderTest, ProxyFromListsAddressesAndBlocks) {
  struct Case {
    const char* list;
    std::vector<const char*> allowed, refused, rejected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "0.0.0.0"}, {}},
      {" 10.1.0.0/16 ,, 192.168.1.7 ",
       {"10.1.0.0", "10.1.255.255", "192.168.1.7"},
       {"10.2.0.1", "10.0.255.255", "192.168.1.8"},
       {}},
      {"10.1.2.3/8", {"10.200.0.1"}, {"11.0.0.0"}, {}},  // host bits are ignored
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {}, {}},
      // What cannot be read is left out: nothing is allowed by a list of such entries alone.
      {"host.example, 1.2.3.4/33, 1.2.3, 01.2.3.4, ::1, 1.2.3.4/",
       {},
       {"1.2.3.4", "127.0.0.1"},
       {"host.example", "1.2.3.4/33", "1.2.3", "01.2.3.4", "::1", "1.2.3.4/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> rejected;
    // The second argument collects the entries that were left out.
    const ProxySources sources = ProxySources::Parse(c.list, &rejected);
    EXPECT_EQ(rejected, std::vector<std::string>(c.rejected.begin(), c.rejected.end()));
    for (const char* a : c.allowed) {
      uint32_t address = 0;
      // The test's own addresses must parse, so that a failure points at Allows and not at the
      // input.
      ASSERT_TRUE(ParseIPv4(a, address));
      EXPECT_TRUE(sources.Allows(address)) << a;
    }
    for (const char* a : c.refused) {
      uint32_t address = 0;
      ASSERT_TRUE(ParseIPv4(a, address));
      EXPECT_FALSE(sources.Allows(address)) << a;
    }
  }
}

// The reader over a real loopback connection: the header's bytes are taken exactly, however
// they are cut, and a client without a valid header in time is refused without a reply.
class ProxyHandshakeTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which the client then connects to; Accept gives the
  // server side that the reader uses.
  void SetUp() override {
    ASSERT_EQ(listener.OpenTcp(0), ListenResult::Ok);
    client = std::make_unique<test::LoopbackClient>(listener.LocalPort(), 5000);
    ASSERT_TRUE(client->connected());
    server = listener.Accept();
    ASSERT_TRUE(server.Valid());
  }
  // The default wait is long enough that only the timeout test, which passes 300 ms, can run out
  // of time.
  ProxyHandshake Read(uint32_t waitMs = 5000) {
    return ReadProxyHeader(server, SystemClock::Instance(), waitMs);
  }
  std::string Refused(const std::string& why) {
    return "Клиент 127.0.0.1:" + std::to_string(client->localPort()) + " отклонен: " + why;
  }

  ListeningSocket listener;
  std::unique_ptr<test::LoopbackClient> client;
  Socket server;
};

// The header arrives in three sends, 3 bytes, 20 bytes and the rest, 50 ms apart, and protocol
// bytes follow it in the last send. The reader must wait across the gaps and must not consume past
// the CR LF.
TEST_F(ProxyHandshakeTest, HeaderCutIntoPiecesIsTakenExactlyAndTheRestIsLeft) {
  const std::string header = "PROXY TCP6 2001:db8:0:0:0:0:0:7 ::1 51000 2224\r\n";
  std::thread sender([&] {
    client->Send(header.substr(0, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->Send(header.substr(3, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->Send(header.substr(23) + "\x40payload");
  });
  const ProxyHandshake h = Read();
  sender.join();
  EXPECT_TRUE(h.accepted);
  // The source is reported in its shortened IPv6 form, in brackets before the port.
  EXPECT_EQ(h.line, "Клиент [2001:db8::7]:51000 подключен");
  char rest[32];
  // "\x40payload" is 8 bytes; getting all 8 shows the reader left none of them in its own buffer.
  ASSERT_EQ(server.ReceiveWithin(rest, sizeof rest, 2000), 8);
  EXPECT_EQ(std::string(rest, 8), "\x40payload");
}

// A v2 LOCAL header carries no client address, so the accepted line names the socket's own peer.
// The 3 bytes after the header are left for the protocol.
TEST_F(ProxyHandshakeTest, LocalHeaderKeepsTheSocketsOwnPeer) {
  ASSERT_TRUE(client->Send(ProxyV2(0x20, 0x00, "") + "abc"));
  const ProxyHandshake h = Read();
  EXPECT_TRUE(h.accepted);
  EXPECT_EQ(h.line, "Клиент 127.0.0.1:" + std::to_string(client->localPort()) + " подключен");
  char rest[8];
  EXPECT_EQ(server.ReceiveWithin(rest, sizeof rest, 2000), 3);
}

TEST_F(ProxyHandshakeTest, HeaderCutShortByTheClientsCloseIsRefused) {
  // Cut short by the client's close.
  const std::string expected = Refused("заголовок PROXY оборван");
  ASSERT_TRUE(client->Send("PROXY TCP4 1.2.3.4 "));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client->Close();
  const ProxyHandshake h = Read();
  EXPECT_FALSE(h.accepted);
  EXPECT_EQ(h.line, expected);
}

// Only "PROXY " arrives, so the reader needs more bytes until the 300 ms wait ends. The elapsed
// time is bounded below by 250 ms and above by 3000 ms to allow for clock and scheduling slack.
TEST_F(ProxyHandshakeTest, SilentClientIsRefusedWhenTheWaitRunsOut) {
  ASSERT_TRUE(client->Send("PROXY "));
  const auto start = std::chrono::steady_clock::now();
  const ProxyHandshake h = Read(300);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(h.accepted);
  EXPECT_EQ(h.line, Refused("заголовок PROXY не получен за 300 мс"));
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  server.Close();
  // An empty read after the server closes shows that the refusal sent nothing to the client.
  EXPECT_EQ(client->ReadAll(), "");
}

TEST_F(ProxyHandshakeTest, BadHeaderIsRefusedAtOnceWithItsReason) {
  // The declared payload of 600 is over the limit, so the reader can refuse the header from its
  // first 16 bytes without waiting for the payload.
  ASSERT_TRUE(client->Send(ProxyV2(0x21, 0x11, ProxyV2Tcp4(1, 2, 3, 4, 5), 600)));
  EXPECT_EQ(Read().line, Refused("слишком длинный заголовок PROXY"));
  server.Close();
  EXPECT_EQ(client->ReadAll(), "");
}

}  // namespace
}  // namespace orbitrace
