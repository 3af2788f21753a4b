/*
 * Tests the simulator's messages against the server's own wire code: UploadMessage builds headers
 * and records that ParseWiFiHeader, CheckWiFiHeader and PassesChecksumRule accept, MakeRecord and
 * ParseRecord bind each record to a run number and a check word, and JudgeReply classifies a
 * server reply, framed or plain, as Expected, Other or Bad, asking for the missing byte count when
 * a reply is incomplete.
 */
#include "tools/SimMessages.h"

#include <gtest/gtest.h>

#include "wire/WiFiWire.h"
#include "wire/WireFormat.h"

namespace orbitrace::tools {
namespace {

// One header password for every case; replies are judged against it.
const std::array<char, 8> kPw = HeaderPassword("pw");

// The uploads the simulator sends pass the server's own header checks and checksum rule, and
// the server sees exactly the records (never the trailer).
TEST(SimMessagesTest, UploadsPassTheServersChecksAndCarryTheirRecords) {
  struct Case {
    uint8_t command;
    uint32_t serial;  // below and from 91,000: commands 1 and 6 end in a trailer from there
  };
  for (const Case c :
       {Case{1, 90999}, Case{1, 91000}, Case{4, 91000}, Case{6, 10000}, Case{6, 9999999}}) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " serial " << c.serial);
    UploadKind kind;
    ASSERT_TRUE(UploadKindOf(c.command, kind));
    // Run 77, first record number 40, three records: their numbers must come back as 40, 41 and
    // 42.
    const std::string m = UploadMessage(kind, 77, c.serial, kPw, 40, 3);
    const auto* p = reinterpret_cast<const unsigned char*>(m.data());
    const WiFiHeader h = ParseWiFiHeader(p);
    ASSERT_EQ(CheckWiFiHeader(h), WiFiHeaderCheck::Ok);
    EXPECT_EQ(h.totalLength, m.size());
    EXPECT_EQ(h.password, kPw);
    // PassesChecksumRule takes length by reference and shrinks it to the records alone, dropping
    // any trailer, which the next assertion checks.
    uint32_t length = static_cast<uint32_t>(m.size() - kWiFiHeaderSize);
    ASSERT_TRUE(PassesChecksumRule(c.command, c.serial, h.checksum, p + kWiFiHeaderSize, length));
    ASSERT_EQ(length, 3 * kind.recordSize);
    for (uint32_t i = 0; i < 3; ++i) {
      uint32_t serial = 0, number = 0;
      ASSERT_TRUE(ParseRecord(p + kWiFiHeaderSize + i * kind.recordSize, kind.recordSize, 77,
                              serial, number));
      EXPECT_EQ(serial, c.serial);
      EXPECT_EQ(number, 40 + i);
    }
  }
  UploadKind kind;
  // Command 2 and command 64, used below as an identify request, are not uploads.
  EXPECT_FALSE(UploadKindOf(2, kind));
  EXPECT_FALSE(UploadKindOf(64, kind));
}

TEST(SimMessagesTest, RecordsOfAnotherRunOrDamagedOnesAreNotTaken) {
  // Run 5, serial 123456, number 9, 16 bytes; parsing it under run 6 must fail.
  std::string r = MakeRecord(5, 123456, 9, 16);
  uint32_t serial = 0, number = 0;
  EXPECT_TRUE(ParseRecord(reinterpret_cast<const unsigned char*>(r.data()), 16, 5, serial, number));
  EXPECT_FALSE(
      ParseRecord(reinterpret_cast<const unsigned char*>(r.data()), 16, 6, serial, number));
  r[9] ^= 1;  // another number under the same check word
  EXPECT_FALSE(
      ParseRecord(reinterpret_cast<const unsigned char*>(r.data()), 16, 5, serial, number));
  // Records of one run never repeat across devices or numbers.
  EXPECT_NE(MakeRecord(5, 123456, 9, 12), MakeRecord(5, 123457, 9, 12));
  EXPECT_NE(MakeRecord(5, 123456, 9, 12), MakeRecord(5, 123456, 10, 12));
}

TEST(SimMessagesTest, RepliesAreJudgedAsTheServerFramesThem) {
  constexpr uint32_t kSerial = 123456;
  WiFiRequest upload{4, kSerial, kPw};
  WiFiRequest identify{64, kSerial, kPw};
  WiFiRequest otherDevice{4, kSerial + 1, kPw};
  struct Case {
    const char* name;
    uint8_t command;
    std::string bytes;
    const char* expected;
    bool framed;
    Reply::Outcome outcome;
    const char* text;
  };
  const std::string accept = BuildWiFiFrame(upload, "DATA_ACCEPT", true);
  // Each case gives the bytes received, the reply expected, whether a framed reply is expected,
  // and the outcome and text JudgeReply must report; a Bad reply reports no text.
  const Case cases[] = {
      {"framed ack", 4, accept, "DATA_ACCEPT", true, Reply::Outcome::Expected, "DATA_ACCEPT"},
      {"identify accepted", 64, BuildWiFiFrame(identify, "DEVICE_ACCEPT", false), "DEVICE_ACCEPT",
       true, Reply::Outcome::Expected, "DEVICE_ACCEPT"},
      {"identify refused", 64, BuildWiFiFrame(identify, "DEVICE_REJECT", false), "DEVICE_ACCEPT",
       true, Reply::Outcome::Other, "DEVICE_REJECT"},
      {"plain ack", 6, "DATA ACCEPT\r\n", "DATA ACCEPT\r\n", false, Reply::Outcome::Expected,
       "DATA ACCEPT\r\n"},
      {"framed reply where plain was expected", 6,
       BuildWiFiFrame(WiFiRequest{6, kSerial, kPw}, "DATA_REJECT", false), "DATA ACCEPT\r\n", false,
       Reply::Outcome::Other, "DATA_REJECT"},
      {"another device's reply", 4, BuildWiFiFrame(otherDevice, "DATA_ACCEPT", true), "DATA_ACCEPT",
       true, Reply::Outcome::Bad, ""},
      {"wrong checksum", 4,
       [&] {
         std::string b = accept;
         b[8] ^= 1;
         return b;
       }(),
       "DATA_ACCEPT", true, Reply::Outcome::Bad, ""},
      {"garbage instead of plain text", 6, std::string(22, 'x'), "DATA ACCEPT\r\n", false,
       Reply::Outcome::Bad, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed in two pieces: the first asks for exactly what is missing.
    size_t need = 0;
    Reply reply;
    // Half the bytes first: if JudgeReply cannot decide it sets need to the bytes still missing,
    // which must be positive and within the full reply, and the full reply must then decide.
    const size_t cut = c.bytes.size() / 2;
    const bool decided = JudgeReply(std::string_view(c.bytes).substr(0, cut), c.command, kSerial,
                                    kPw, c.expected, c.framed, need, reply);
    if (!decided) {
      ASSERT_GT(need, 0u);
      ASSERT_LE(cut + need, c.bytes.size());
      ASSERT_TRUE(JudgeReply(c.bytes, c.command, kSerial, kPw, c.expected, c.framed, need, reply));
    }
    EXPECT_EQ(reply.outcome, c.outcome);
    EXPECT_EQ(reply.text, c.text);
  }
}

}  // namespace
}  // namespace orbitrace::tools
