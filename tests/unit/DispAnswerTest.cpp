#include "tools/DispAnswer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WireBytes.h"

namespace orbitrace::tools {
namespace {

using test::U16;
using test::U32;

DeviceCredentials Dev(uint32_t serial) {
  DeviceCredentials d;
  d.serial = serial;
  d.password.fill(' ');
  return d;
}

std::string Desc(uint32_t serial, const std::string& date, uint32_t start, uint32_t end,
                 int more = 0, int standBy = 0, uint32_t size = 24) {
  return U32(size) + U32(serial) + date + U32(start) + U32(end) +
         std::string(1, static_cast<char>(more)) + std::string(1, static_cast<char>(standBy));
}

// An answer with a correct length field around `type`, `count` and `body`.
std::string Answer(uint16_t type, uint32_t count, const std::string& body) {
  return U32(static_cast<uint32_t>(10 + body.size())) + U16(type) + U32(count) + body;
}

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Device 5 asks for its earliest file; device 7 holds 40 bytes of the file of 8 March 2010.
const std::vector<DataElement> kAsked = {{Dev(5), "??????", 0}, {Dev(7), "080310", 40}};

TEST(DispAnswerTest, DataAnswersAreTakenOnlyWhenEveryFieldFitsTheRequest) {
  const std::string two = Desc(5, "010310", 0, 3, 1) + Desc(7, "080310", 40, 42, 0, 1);
  struct Case {
    const char* name;
    uint16_t requestType;
    std::string answer;
    const char* error;  // nullptr: taken; else a part of the error text
  };
  const Case cases[] = {
      {"contents of two files", 2, Answer(2, 2, two + "abc" + "xy"), nullptr},
      {"descriptors only for a contents request", 2, Answer(1, 2, two), nullptr},
      {"list request", 1, Answer(1, 1, Desc(7, "150310", 0, 9)), nullptr},
      {"nothing new", 2, Answer(2, 0, ""), nullptr},
      {"no bytes for a file the server holds less of", 2, Answer(2, 1, Desc(7, "080310", 40, 30)),
       nullptr},
      {"shorter than its header", 2, U32(9) + U16(2) + "abc", "shorter than its header"},
      {"length field differs", 2, U32(11) + U16(2) + U32(0), "length field says 11"},
      {"answer type of another request", 2, Answer(3, 0, ""), "answer type 3"},
      {"list answer to a list request marked as cut", 1, Answer(0, 0, ""), "answer type 0"},
      {"more descriptors than devices", 2, Answer(2, 3, two + "abcxy"), "3 descriptors"},
      {"descriptors past the end", 2, Answer(2, 2, Desc(5, "010310", 0, 0)), "2 descriptors"},
      {"descriptor size", 2, Answer(2, 1, Desc(5, "010310", 0, 0, 0, 0, 23)), "size as 23"},
      {"flag other than 0 or 1", 2, Answer(2, 1, Desc(5, "010310", 0, 0, 2)), "flags"},
      {"device not asked for", 2, Answer(2, 1, Desc(6, "010310", 0, 0)), "not asked for"},
      {"devices out of order", 2, Answer(2, 2, Desc(7, "150310", 0, 0) + Desc(5, "010310", 0, 0)),
       "out of the request"},
      {"date with a path in it", 2, Answer(2, 1, Desc(5, "../../", 0, 0)), "no valid date"},
      {"date with a separator", 2, Answer(2, 1, Desc(5, "01/310", 0, 0)), "no valid date"},
      {"impossible date", 2, Answer(2, 1, Desc(5, "320110", 0, 0)), "no valid date"},
      {"same file from another offset", 2, Answer(2, 1, Desc(7, "080310", 39, 42) + "xxx"),
       "starts at 39 where 40"},
      {"earlier file than the one held", 2, Answer(2, 1, Desc(7, "010310", 0, 2) + "xy"),
       "earlier file"},
      {"later file not from its start", 2, Answer(2, 1, Desc(7, "150310", 5, 7) + "xy"),
       "does not start at 0"},
      {"file bytes beyond the answer", 2, Answer(2, 1, Desc(5, "010310", 0, 100) + "abc"),
       "beyond the end"},
      {"offsets that wrap around", 2, Answer(2, 1, Desc(5, "010310", 0, 0xFFFFFFFF) + "abc"),
       "beyond the end"},
      {"bytes nobody announced", 2, Answer(2, 1, Desc(5, "010310", 0, 1) + "ab"), "1 bytes more"},
      {"bytes after a list", 1, Answer(1, 1, Desc(5, "010310", 0, 1) + "a"), "1 bytes more"},
      {"list longer than the request allows", 1, Answer(1, 3, std::string(72, '\0')),
       "longer than any"},
  };
  for (const Case& c : cases) {
    DataAnswer a;
    std::string error;
    const bool ok =
        ParseDataAnswer(Bytes(c.answer), c.answer.size(), c.requestType, kAsked, a, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST(DispAnswerTest, ContentsAnswerLocatesEachFilesBytes) {
  const std::string answer =
      Answer(2, 2, Desc(5, "010310", 0, 3, 1) + Desc(7, "080310", 40, 42, 0, 1) + "abc" + "xy");
  DataAnswer a;
  std::string error;
  ASSERT_TRUE(ParseDataAnswer(Bytes(answer), answer.size(), 2, kAsked, a, error)) << error;
  EXPECT_TRUE(a.withBytes);
  ASSERT_EQ(a.descriptors.size(), 2u);
  EXPECT_EQ(answer.substr(a.descriptors[0].bytesAt, a.descriptors[0].ByteCount()), "abc");
  EXPECT_EQ(answer.substr(a.descriptors[1].bytesAt, a.descriptors[1].ByteCount()), "xy");
  EXPECT_TRUE(a.descriptors[0].more);
  EXPECT_TRUE(a.descriptors[1].standBy);

  const std::string listOnly = Answer(1, 1, Desc(5, "010310", 0, 3));
  ASSERT_TRUE(ParseDataAnswer(Bytes(listOnly), listOnly.size(), 2, kAsked, a, error)) << error;
  EXPECT_FALSE(a.withBytes);
}

TEST(DispAnswerTest, PositionAndRouteAnswersAreChecked) {
  const std::vector<DeviceCredentials> devices = {Dev(5), Dev(7)};
  const std::string entry7 =
      U32(20) + U32(7) + U32(55500000) + U32(static_cast<uint32_t>(-1)) + U32(315968400);
  auto position = [](uint16_t count, const std::string& body) {
    return U32(static_cast<uint32_t>(8 + body.size())) + U16(count) + U16(0) + body;
  };
  struct PositionCase {
    std::string answer;
    const char* error;
  };
  const PositionCase positionCases[] = {
      {position(1, entry7), nullptr},
      {position(0, ""), nullptr},
      {position(2, entry7), "counts 2 entries"},
      {position(1, entry7 + "x"), "no whole number"},
      {position(1, U32(16) + entry7.substr(4)), "size as 16"},
      {position(1, U32(20) + U32(6) + entry7.substr(8)), "not asked for"},
      {U32(7) + U16(0) + U16(0), "length field says 7"},
  };
  for (const PositionCase& c : positionCases) {
    std::vector<PositionEntry> entries;
    std::string error;
    const bool ok =
        ParseLastPositionAnswer(Bytes(c.answer), c.answer.size(), devices, entries, error);
    EXPECT_EQ(ok, c.error == nullptr) << error;
    EXPECT_TRUE(c.error == nullptr || error.find(c.error) != std::string::npos) << error;
  }
  std::vector<PositionEntry> entries;
  std::string error;
  const std::string good = position(1, entry7);
  ASSERT_TRUE(ParseLastPositionAnswer(Bytes(good), good.size(), devices, entries, error));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].serial, 7u);
  EXPECT_EQ(entries[0].first, 55500000);
  EXPECT_EQ(entries[0].second, -1);
  EXPECT_EQ(entries[0].time, 315968400u);

  const std::vector<RouteElement> routes = {{Dev(5), 1}, {Dev(7), 2}};
  struct RouteCase {
    std::string answer;
    const char* error;
  };
  const RouteCase routeCases[] = {
      {Answer(128, 2, U32(8) + U32(5) + U32(8) + U32(7)), nullptr},
      {Answer(128, 0, ""), nullptr},
      {Answer(2, 0, ""), "answer type 2"},
      {Answer(128, 2, U32(8) + U32(5)), "counts 2 entries"},
      {Answer(128, 1, U32(9) + U32(5)), "size as 9"},
      {Answer(128, 2, U32(8) + U32(7) + U32(8) + U32(5)), "out of the request"},
  };
  for (const RouteCase& c : routeCases) {
    std::vector<uint32_t> stored;
    const bool ok = ParseSetRouteAnswer(Bytes(c.answer), c.answer.size(), routes, stored, error);
    EXPECT_EQ(ok, c.error == nullptr) << error;
    EXPECT_TRUE(c.error == nullptr || error.find(c.error) != std::string::npos) << error;
  }
}

}  // namespace
}  // namespace orbitrace::tools
