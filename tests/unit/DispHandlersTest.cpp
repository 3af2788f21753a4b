/*
 * Drives the dispatcher's request handlers directly, without a socket. Each test builds devices
 * and files in a DispFixture, encodes a request with the shared test helpers, passes it to one
 * handler through Handle and decodes the captured answer. The data tests check how a data answer
 * is cut to fit its size cap, split into file pieces, and reduced to descriptors when a file
 * cannot be read. The other tests check position decoding, last-position answers, route storage by
 * local week and the refusal of malformed elements. The fixture's clock, registry and log lines
 * are shared by all handler calls within one test.
 */
#include "dispatcher/DispHandlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "DispTestSupport.h"
#include "platform/FileSystem.h"
#include "wire/DispProtocol.h"
#include "wire/LastPosition.h"

namespace orbitrace {
namespace {

using namespace test;

class DispHandlersTest : public ::testing::Test {
 protected:
  using Handler = bool (*)(const DispEnv&, const uint8_t*, uint32_t, const AnswerSender&);

  // Runs a handler on a complete request; the answer ("" when none was sent).
  std::string Handle(Handler handler, const std::string& request, bool* handled = nullptr) {
    std::string sent;
    const bool ok =
        handler(f.Env(), reinterpret_cast<const uint8_t*>(request.data()),
                static_cast<uint32_t>(request.size()), [&](const uint8_t* data, size_t size) {
                  // Each send overwrites the capture, so only the last answer is kept. The sender
                  // always returns true, so the handler sees every send succeed.
                  sent.assign(reinterpret_cast<const char*>(data), size);
                  return true;
                });
    // The return value is kept apart from the answer, because a handler can send an answer and
    // still return false, as in the unreadable-file test.
    if (handled != nullptr) *handled = ok;
    return sent;
  }

  DispFixture f;
};

// Bytes cycle through 13 values from the seed, so a piece taken from the wrong offset or the wrong
// file fails the byte comparison.
std::string Pattern(char seed, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 13);
  return s;
}

constexpr size_t kMiB = 1024 * 1024;
const std::array<char, 8> kZeros{};

TEST_F(DispHandlersTest, ContentsAnswerLeavesOutWhatDoesNotFitAndMarksTheKeptDeviceBefore) {
  const std::string one = Pattern('a', 6 * kMiB), two = Pattern('b', 6 * kMiB),
                    three = Pattern('c', 1 * kMiB);
  for (uint32_t serial : {1u, 2u, 3u}) f.Device(serial);
  f.DeviceFile(1, "0000001-100315.bin", one);
  f.DeviceFile(2, "0000002-100315.bin", two);
  f.DeviceFile(3, "0000003-100315.sbin", three);
  std::vector<std::string> elements;
  for (uint32_t serial : {1u, 2u, 3u}) elements.push_back(DataElement(serial, kZeros, "??????", 0));

  bool handled = false;
  const DataAnswer full = ParseDataAnswer(Handle(DataRequest, Request(2, elements), &handled));
  EXPECT_TRUE(handled);
  EXPECT_EQ(full.type, 2);
  // Six, six and one MiB exceed the answer cap, which the next test shows to be 10 MiB, so device
  // 2 is dropped. The answer is then 10 header bytes, two 24-byte descriptors and 6 + 1 MiB of
  // data.
  EXPECT_EQ(full.length, 10 + 2 * 24 + 7 * kMiB);
  // The fifth field is 1 on device 1, the descriptor after which device 2 was left out. Dates come
  // back day first (150310) from the yymmdd file names.
  EXPECT_EQ(full.descriptors, (std::vector<Descriptor>{{1, "150310", 0, 6 * kMiB, 1, 0},
                                                       {3, "150310", 0, 1 * kMiB, 0, 1}}));
  EXPECT_TRUE(full.bytes == one + three);
  const auto lines = f.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INF Ответ слишком большой. Прибор 2 удален"),
            lines.end());
  EXPECT_EQ(lines.back(), "INF Отправлено " + std::to_string(full.length) + " б.");

  // Descriptors alone are never cut.
  const DataAnswer list = ParseDataAnswer(Handle(DataRequest, Request(1, elements)));
  EXPECT_EQ(list.type, 1);
  EXPECT_EQ(list.length, 10u + 3 * 24);
  EXPECT_EQ(list.descriptors.size(), 3u);
  EXPECT_EQ(list.descriptors[1], (Descriptor{2, "150310", 0, 6 * kMiB, 0, 0}));
}

TEST_F(DispHandlersTest, FileLargerThanAnyAnswerIsServedInPieces) {
  const std::string big = Pattern('z', kMaxFilePiece + 100);
  f.Device(9);
  f.DeviceFile(9, "0000009-100315.bin", big);
  const DataAnswer first =
      ParseDataAnswer(Handle(DataRequest, Request(2, {DataElement(9, kZeros, "??????", 0)})));
  // 10485760 is exactly 10 MiB: 10 header bytes, one 24-byte descriptor and kMaxFilePiece bytes of
  // data. The fifth field set to 1 marks the cut.
  EXPECT_EQ(first.length, 10485760u);
  EXPECT_EQ(first.descriptors, (std::vector<Descriptor>{{9, "150310", 0, kMaxFilePiece, 1, 0}}));
  // The follow-up asks from the first piece's end, on the date that piece returned, and gets the
  // last 100 bytes.
  const DataAnswer rest = ParseDataAnswer(
      Handle(DataRequest, Request(2, {DataElement(9, kZeros, "150310", kMaxFilePiece)})));
  EXPECT_EQ(rest.descriptors,
            (std::vector<Descriptor>{{9, "150310", kMaxFilePiece, kMaxFilePiece + 100, 0, 0}}));
  EXPECT_TRUE(first.bytes + rest.bytes == big);
}

TEST_F(DispHandlersTest, UnreadableFileTurnsTheAnswerIntoDescriptorsOnly) {
  f.Device(5);
  f.DeviceFile(5, "0000005-100315.route", std::string(24, 'r'));
  // A writer that shares reading only: a reader sharing reading only cannot open the file.
  File writer;
  ASSERT_TRUE(writer.Open(f.Folder(5) + "/0000005-100315.route", Access::Write, Share::Read,
                          Disposition::OpenExisting));
  bool handled = true;
  const std::string answer =
      Handle(DataRequest, Request(4, {DataElement(5, kZeros, "??????", 0)}), &handled);
  // The handler returns false yet still sends a type-3 answer of 34 bytes: the 10-byte header and
  // one 24-byte descriptor, with no file bytes.
  EXPECT_FALSE(handled);
  const DataAnswer parsed = ParseDataAnswer(answer);
  EXPECT_EQ(answer.size(), 34u);
  EXPECT_EQ(parsed.length, 34u);
  EXPECT_EQ(parsed.type, 3);
  EXPECT_EQ(parsed.descriptors, (std::vector<Descriptor>{{5, "150310", 0, 24, 0, 0}}));
}

TEST(DispPositionTest, PositionRecordsDecode) {
  // 10620432 is 5 << 21 | 1 << 17 | 3600, that is day 5, month 1 and 3600 seconds into the day. A
  // second argument of 2 gives 2010, where 0 gives 2008.
  EXPECT_EQ(DecodePositionTime(10620432, 2), 315968400u);                 // 2010-01-05 01:00:00
  EXPECT_EQ(DecodePositionTime((1u << 21) | (1u << 17), 0), 252460800u);  // 2008-01-01
  // 86399 is the last second of the day. A second argument of 0xFFFFFFF0 still yields the same
  // 2008 day as 0 does.
  EXPECT_EQ(DecodePositionTime((1u << 21) | (1u << 17) | 86399, 0xFFFFFFF0u), 252547199u);
  // Impossible times: 86400 seconds, month 0, month 13, 31 April.
  for (uint32_t w0 : {(1u << 21) | (1u << 17) | 86400u, 1u << 21, (1u << 21) | (13u << 17),
                      (31u << 21) | (4u << 17)})
    EXPECT_EQ(DecodePositionTime(w0, 2), std::nullopt) << w0;

  // 553000000 reads as 55 degrees and 30.00000 minutes, which is 55.5 degrees scaled by one
  // million. Bit 31 carries the sign.
  EXPECT_EQ(DecodeCoordinate(553000000), 55500000);
  EXPECT_EQ(DecodeCoordinate(553000000 | 0x80000000u), -55500000);
  EXPECT_EQ(DecodeCoordinate(553000000 | 0xFu), 55500000);  // low bits are not read
  // The magnitude 373712336 becomes 373712320 in single precision, and the degrees
  // 37.6187200 become 37.61872100830078 (a float) before they are scaled.
  EXPECT_EQ(DecodeCoordinate(373712345), 37618721);
}

TEST_F(DispHandlersTest, LastPositionAnswersDevicesWithAReadablePosition) {
  // Every device gets the password pw and is marked served, but only device 11 gets a decodable
  // position file.
  for (uint32_t serial : {11u, 12u, 13u}) {
    f.Device(serial, "pw");
    f.registry.served.insert(serial);
  }
  // The longitude word has bit 31 and two low bits set. It decodes to -55500000 because the low
  // bits are not read.
  f.DeviceFile(11, "lastposition.bin",
               U32(10620432) + U32(553000000) + U32(553000000 | 0x80000002u));
  f.DeviceFile(12, "lastposition.bin", U32(86400) + U32(1) + U32(1));  // impossible date
  const std::string pw = "pw      ";
  const std::string answer =
      Handle(GetLastPosition, Request(192, {LastPosElement(11, Pw(pw)), LastPosElement(12, Pw(pw)),
                                            LastPosElement(13, Pw(pw))}));
  // Only device 11 is answered: device 12's file holds an impossible date and device 13 has no
  // file. The 28 bytes are an 8-byte header (length, count 1, a zero U16) and one 20-byte element
  // of size, serial, latitude, longitude and the decoded time.
  ASSERT_EQ(answer.size(), 28u);
  EXPECT_EQ(answer.substr(0, 8), U32(28) + U16(1) + U16(0));
  EXPECT_EQ(answer.substr(8), U32(20) + U32(11) + U32(55500000) +
                                  U32(static_cast<uint32_t>(-55500000)) + U32(315968400));
  // A request with no elements gets an 8-byte answer with count 0.
  EXPECT_EQ(Handle(GetLastPosition, Request(192, {})), U32(8) + U32(0));
}

#ifndef _WIN32
// Sets the local time zone for one test.
class ScopedTimeZone {
 public:
  // Records whether TZ was set at all, because an unset TZ must be restored by unsetting it, not
  // by an empty value. tzset makes the C library re-read TZ both here and in the destructor.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};
#endif

TEST_F(DispHandlersTest, RoutesGoIntoTheFileOfTheLocalWeek) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows process takes its time zone from the system, not from TZ";
#else
  // A POSIX TZ string gives the offset with its sign reversed, hence the minus.
  ScopedTimeZone tz("UTC-3");  // three hours east of UTC
#endif
  f.Device(77, "pw");
  f.registry.served.insert(77);
  const std::array<char, 8> pw = Pw("pw      ");

  // Sunday 23:30 local time belongs to the week of Monday 15 March.
  f.clock.SetLocal(2010, 3, 21, 23, 30, 0);
  f.clock.millis += 999;  // fractions of a second are dropped
  // Serial 78 was never set up and is left out of the answer. The answer is 10 header bytes plus
  // two 8-byte elements (size and serial) for the two stored routes, 26 bytes in all.
  EXPECT_EQ(Handle(RouteRecord, Request(128, {RouteElement(77, pw, 5), RouteElement(78, pw, 6),
                                              RouteElement(77, pw, 7)})),
            U32(26) + U16(128) + U32(2) + U32(8) + U32(77) + U32(8) + U32(77));
  const std::string sunday = f.Folder(77) + "/0000077-100315.route";
  // Each record is 12 bytes: time, value and a zero word. The time is 20:30 UTC, three hours
  // before local 23:30, and both records share it because the 999 ms are dropped.
  EXPECT_EQ(ReadFile(sunday), U32(322518600) + U32(5) + U32(0) + U32(322518600) + U32(7) + U32(0));

  // Half past midnight on Monday local time starts a new file; in UTC it is still Sunday.
  f.clock.SetLocal(2010, 3, 22, 0, 30, 0);
  // With the Sunday file read-only, the Monday record cannot land there. The Monday file is
  // created empty and read-only, and the checks below show the handler still writes to it and
  // clears that attribute.
  SetReadOnly(sunday, true);
  const std::string monday = f.Folder(77) + "/0000077-100322.route";
  WriteFile(monday, "");
  SetReadOnly(monday, true);
  EXPECT_EQ(Handle(RouteRecord, Request(128, {RouteElement(77, pw, 8)})),
            U32(18) + U16(128) + U32(1) + U32(8) + U32(77));
  // 322522200 is 3600 more than the Sunday time, the one hour between the two local clock
  // settings.
  EXPECT_EQ(ReadFile(monday), U32(322522200) + U32(8) + U32(0));
  EXPECT_FALSE(IsReadOnly(monday));
  // File names put the year first (yymmdd), the reverse of the dates in descriptors.
  EXPECT_EQ(RouteFileName(1234567, Date{2099, 1, 5}), "1234567-990105.route");

  // The route files are downloaded like data files.
  const DataAnswer routes =
      ParseDataAnswer(Handle(DataRequest, Request(4, {DataElement(77, pw, "??????", 0)})));
  // The answer holds only the Sunday week's 24-byte file, with the fifth field 1 because the
  // Monday file is still to come.
  EXPECT_EQ(routes.descriptors, (std::vector<Descriptor>{{77, "150310", 0, 24, 1, 0}}));
  EXPECT_EQ(routes.bytes, ReadFile(sunday));

  // An empty route request gets a 10-byte header with count 0.
  EXPECT_EQ(Handle(RouteRecord, Request(128, {})), U32(10) + U16(128) + U32(0));
}

TEST_F(DispHandlersTest, MalformedElementEndsTheRequestAfterTheElementsBeforeIt) {
  f.Device(77, "pw");
  f.registry.served.insert(77);
  const std::array<char, 8> pw = Pw("pw      ");
  // The same element with a wrong size field.
  auto broken = [](const std::string& element) { return U32(99) + element.substr(4); };
  struct Case {
    const char* name;
    Handler handler;
    uint16_t type;
    std::string good;
  };
  const Case cases[] = {
      {"data", DataRequest, 1, DataElement(77, pw, "??????", 0)},
      {"last position", GetLastPosition, 192, LastPosElement(77, pw)},
      {"set route", RouteRecord, 128, RouteElement(77, pw, 5)},
  };
  for (const Case& c : cases) {
    // There are three shapes: a good element then a broken one, the reverse, and a header counting
    // one element followed by two whole elements. Every shape must get no answer and a false
    // result.
    for (const std::string& request :
         {Request(c.type, {c.good, broken(c.good)}), Request(c.type, {broken(c.good), c.good}),
          Request(c.type, {c.good}).substr(0, 10) + c.good + c.good}) {  // count says 1, not 2
      bool handled = true;
      EXPECT_EQ(Handle(c.handler, request, &handled), "") << c.name;
      EXPECT_FALSE(handled) << c.name;
    }
  }
  // Only the route of the well-formed first element was stored; the count mismatch stored none.
  const std::string routes = ReadFile(f.Folder(77) + "/0000077-100315.route");
  ASSERT_EQ(routes.size(), 12u);
  EXPECT_EQ(routes.substr(4), U32(5) + U32(0));
}

}  // namespace
}  // namespace orbitrace
