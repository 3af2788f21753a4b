/*
 * Tests the stateless WiFi protocol helpers: the checksum, header parsing and validation, command
 * classification, the per-command checksum rule and the layout of framed replies. Each message is
 * built with test::WiFiMessage::Bytes, and its header is read back through ParseWiFiHeader before
 * CheckWiFiHeader judges it. PassesChecksumRule takes the data length by reference and may shorten
 * it, so the tests check that length after each call as well as the verdict.
 */
#include "wifi/WiFiProtocol.h"

#include <gtest/gtest.h>

#include <set>

#include "WiFiTestSupport.h"

namespace orbitrace {
namespace {

using test::WiFiMessage;

TEST(WiFiProtocolTest, ChecksumIsAnEndAroundCarrySumOverASixteenBitCount) {
  // The length counts modulo 65,536, so 65,537 bytes leave a count of 1 and only the first 0x07 is
  // summed.
  const std::string big(65537, '\x07');
  struct Case {
    std::string bytes;
    uint16_t sum;
  } cases[] = {
      {"", 0},
      {"abc", 0x62C4},
      {std::string("\xFF\xFF\x01\x00", 4), 0x0001},  // 0xFFFF + 1 carries out and wraps to 1
      {std::string("\xFF\xFF\xFF\xFF", 4), 0xFFFF},
      {"DATA_ACCEPT", 0x57D4},
      {big, 0x0007},  // 65,537 bytes count as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WiFiChecksum(c.bytes.data(), c.bytes.size()), c.sum) << c.bytes.size();
  }
  // The sum taken in wider words agrees with the word-by-word definition for every length and
  // alignment of the tail, up to the longest block with every byte at its largest.
  auto wordByWord = [](const std::string& b) {
    // Reference definition: little-endian 16-bit words, an odd last byte taken as a low byte, and
    // the carry folded back after every addition, e.g. 0xFFFF + 0x0001 = 0x10000 becomes 0x0001.
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
      sum += static_cast<unsigned char>(b[i]);
      if (i + 1 < b.size()) sum += static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
      if (sum > 0xFFFF) sum = (sum & 0xFFFF) + 1;
    }
    return static_cast<uint16_t>(sum);
  };
  std::string bytes;
  // A fixed seed for a linear congruential sequence gives the same bytes on every run, so a
  // failing length can be reproduced.
  uint32_t x = 12345;
  for (size_t length = 0; length < 80; ++length) {
    EXPECT_EQ(WiFiChecksum(bytes.data(), bytes.size()), wordByWord(bytes)) << length;
    x = x * 1103515245 + 12345;
    // The higher bits of the state vary more than the low ones, so each byte is taken from above
    // bit 16.
    bytes.push_back(static_cast<char>(x >> 16));
  }
  // 65,535 is the longest length a 16-bit count can express, and 0xFF bytes force a carry on
  // nearly every word.
  const std::string full(65535, '\xFF');
  EXPECT_EQ(WiFiChecksum(full.data(), full.size()), wordByWord(full));
}

// The bounds shown are serial 10,000 to 9,999,999 and total length 22 to 3,145,728. The last three
// cases fix the order: header length first, then command, then serial.
TEST(WiFiProtocolTest, HeaderChecksInOrderWithTheirBounds) {
  struct Case {
    uint16_t headerLength;
    uint8_t command;
    uint8_t commandHigh;
    uint32_t serial;
    uint32_t total;
    WiFiHeaderCheck result;
  } cases[] = {
      {22, 64, 0, 10000, 22, WiFiHeaderCheck::Ok},
      {22, 64, 0, 9999999, 3145728, WiFiHeaderCheck::Ok},
      {22, 65, 1, 123456, 22, WiFiHeaderCheck::Ok},  // only the low byte of the command counts
      {22, 64, 0, 9999, 22, WiFiHeaderCheck::BadSerial},
      {22, 64, 0, 10000000, 22, WiFiHeaderCheck::BadSerial},
      {22, 64, 0, 123456, 3145729, WiFiHeaderCheck::BadTotalLength},
      {22, 64, 0, 123456, 21, WiFiHeaderCheck::BadTotalLength},
      {23, 64, 0, 123456, 22, WiFiHeaderCheck::BadHeaderLength},
      {22, 3, 0, 123456, 22, WiFiHeaderCheck::BadCommand},
      {22, 0, 1, 123456, 22, WiFiHeaderCheck::BadCommand},
      // The first failing check names the fault.
      {23, 3, 0, 1, 0, WiFiHeaderCheck::BadHeaderLength},
      {22, 3, 0, 1, 0, WiFiHeaderCheck::BadCommand},
      {22, 1, 0, 1, 0, WiFiHeaderCheck::BadSerial},
  };
  for (const Case& c : cases) {
    WiFiMessage m;
    m.headerLength = c.headerLength;
    m.command = c.command;
    m.commandHigh = c.commandHigh;
    m.serial = c.serial;
    m.totalLength = c.total;
    const std::string bytes = m.Bytes();
    const WiFiHeader h = ParseWiFiHeader(Bytes(bytes.data()));
    EXPECT_EQ(CheckWiFiHeader(h), c.result)
        << c.headerLength << " " << int(c.command) << " " << c.serial << " " << c.total;
  }
}

TEST(WiFiProtocolTest, CommandBytesAndTheFileCommandsAmongThem) {
  const std::set<int> commands = {1, 2, 4, 5, 6, 7, 64, 65};
  const std::set<int> fileCommands = {1, 2, 4, 5, 6};
  // Every byte value is tried, so a stray value accepted as a command would fail here.
  for (int b = 0; b < 256; ++b) {
    const auto command = static_cast<uint8_t>(b);
    EXPECT_EQ(IsWiFiCommand(command), commands.count(b) != 0) << b;
    EXPECT_EQ(IsFileCommand(command), fileCommands.count(b) != 0) << b;
  }
}

TEST(WiFiProtocolTest, ChecksumRulesPerCommand) {
  const std::string block = "0123456789ab";
  const uint16_t good = WiFiChecksum(block.data(), block.size());
  const std::string trailed = test::WithTrailer(block);
  // Flipping the low bit of the last trailer byte breaks the trailer while leaving its length at
  // 14.
  std::string badTrailer = trailed;
  badTrailer.back() ^= 1;
  struct Case {
    uint8_t command;
    uint32_t serial;
    std::string data;
    uint16_t headerChecksum;
    bool passes;
    uint32_t lengthAfter;
  } cases[] = {
      {2, 123456, block, good, true, 12},
      {4, 123456, block, static_cast<uint16_t>(good + 1), false, 12},
      {5, 123456, block, good, true, 12},
      {65, 123456, block, static_cast<uint16_t>(good ^ 0x100), false, 12},
      // Below serial 91,000 commands 1 and 6 carry no checksum at all.
      {1, 90999, block, 0, true, 12},
      {6, 90999, trailed, 0x1234, true, 14},
      // From 91,000 on their trailer is checked and taken off, also when it is wrong.
      {1, 91000, trailed, 0, true, 12},
      {6, 91000, badTrailer, 0, false, 12},
      {1, 91000, "x", 0, false, 1},
      {1, 91000, "", 0, false, 0},
      {6, 91000, std::string("\0\0", 2), 0, true, 0},  // empty records, trailer 0
      // Commands 7 and 64 ignore the header checksum.
      {7, 123456, block, 0x4242, true, 12},
      {64, 123456, block, 0x4242, true, 12},
  };
  for (const Case& c : cases) {
    // Passed by reference: for commands 1 and 6 from serial 91,000 the rule strips the 2-byte
    // trailer, turning 14 into 12.
    uint32_t length = static_cast<uint32_t>(c.data.size());
    EXPECT_EQ(
        PassesChecksumRule(c.command, c.serial, c.headerChecksum, Bytes(c.data.data()), length),
        c.passes)
        << int(c.command) << " " << c.serial << " " << c.data.size();
    EXPECT_EQ(length, c.lengthAfter) << int(c.command) << " " << c.serial;
  }
}

TEST(WiFiProtocolTest, FramedReplyLayout) {
  WiFiMessage request;
  request.command = 64;
  request.serial = 1234567;
  request.password = "pass\x01 x9";
  const std::string frame = test::Frame(request, "DEVICE_ACCEPT", false);
  // The 22-byte header plus the 13 bytes of "DEVICE_ACCEPT" give 35, the 0x23 in the first byte.
  ASSERT_EQ(frame.size(), 35u);
  // Total length 0x23, command 0x40 (64) with a zero high byte, header length 0x16 (22), then a
  // zero checksum because no sum was asked for.
  EXPECT_EQ(frame.substr(0, 10), std::string("\x23\0\0\0\x40\0\x16\0\0\0", 10));
  EXPECT_EQ(GetU32(Bytes(frame.data() + 10)), 1234567u);
  EXPECT_EQ(frame.substr(14, 8), "pass\x01 x9");
  EXPECT_EQ(frame.substr(22), "DEVICE_ACCEPT");
  const std::string withSum = test::Frame(request, "DATA_ACCEPT", true);
  // With a sum asked for, offset 8 holds the checksum of the reply text, the same 0x57D4 given for
  // "DATA_ACCEPT" in the checksum test.
  EXPECT_EQ(GetU16(Bytes(withSum.data() + 8)), 0x57D4);
}

}  // namespace
}  // namespace orbitrace
