#include "dispatcher/DispChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "DispTestSupport.h"

namespace orbitrace {
namespace {

using namespace test;

// A position record whose first word is not zero.
const std::string kPosition = U32(10620432) + U32(553000000) + U32(2);

struct Verdicts {
  bool data, lastPosition, setRoute;
  bool operator==(const Verdicts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdicts& v) {
  return os << "data=" << v.data << " last=" << v.lastPosition << " route=" << v.setRoute;
}

struct CheckCase {
  const char* name;
  std::function<void(DispFixture&)> setup;  // device 321
  std::string password;
  Verdicts verdicts;
  std::vector<std::string> dataLog, lastLog, routeLog;
};

// The three checks on one device, side by side, with the lines each one logged.
TEST(DispChecksTest, ChecksOfTheThreeRequestKindsSideBySide) {
  const auto device = [](const char* password, bool served) {
    return [=](DispFixture& f) {
      f.Device(321, password);
      f.DeviceFile(321, "0000321-100315.bin", "data");
      f.DeviceFile(321, "lastposition.bin", kPosition);
      if (served) f.registry.served.insert(321);
    };
  };
  const std::string notServed = "ERR Прибор 321 не обслуживается";
  const std::string fld = "ERR Прибор 321 неверный пароль (FLD)";
  const std::string dev = "ERR Прибор 321 неверный пароль (DEV)";
  const std::vector<std::string> none;
  const auto listedWithoutFolder = [](DispFixture& f) {
    f.registry.served.insert(321);
    f.registry.dispPasswords[321] = Pw("list    ");
  };
  File held;  // a writer holding one case's password.txt
  const std::vector<CheckCase> cases = {
      {"served, right password.txt",
       device("abc", true),
       "abc     ",
       {true, true, true},
       none,
       none,
       none},
      {"not served",
       device("abc", false),
       "abc     ",
       {true, false, false},
       none,
       {notServed},
       {notServed}},
      {"wrong password.txt",
       device("abc", true),
       "abd     ",
       {false, false, false},
       {dev},
       {dev},
       {dev}},
      {"three characters need five spaces",
       device("abc", true),
       "abc",
       {false, false, false},
       {dev},
       {dev},
       {dev}},
      {"empty password.txt is eight spaces",
       device("", true),
       "        ",
       {true, true, true},
       none,
       none,
       none},
      {"no folder",
       [](DispFixture& f) { f.registry.served.insert(321); },
       "abc     ",
       {false, false, false},
       none,
       none,
       none},
      {"no folder, listed password does not match",
       listedWithoutFolder,
       "abc     ",
       {false, false, false},
       none,
       none,
       none},
      {"no folder, listed password matches",
       listedWithoutFolder,
       "list    ",
       {false, false, false},
       none,
       none,
       none},
      {"no password anywhere, zero password",
       device(nullptr, true),
       std::string(8, '\0'),
       {true, false, false},
       none,
       none,
       none},
      {"no password anywhere, other password",
       device(nullptr, true),
       "abc     ",
       {false, false, false},
       {dev},
       none,
       none},
      {"list entry wins over password.txt",
       [&](DispFixture& f) {
         device("abc", true)(f);
         f.registry.dispPasswords[321] = Pw("list    ");
       },
       "abc     ",
       {false, false, false},
       {fld},
       {fld},
       {fld}},
      {"list entry matches",
       [&](DispFixture& f) {
         device("abc", true)(f);
         f.registry.dispPasswords[321] = Pw("list    ");
       },
       "list    ",
       {true, true, true},
       none,
       none,
       none},
      {"no file to serve, position too short",
       [](DispFixture& f) {
         f.Device(321, "abc");
         f.DeviceFile(321, "lastposition.bin", kPosition.substr(0, 11));
         f.registry.served.insert(321);
       },
       "abc     ",
       {false, false, true},
       {"INF Прибор 321 файлов не найдено"},
       none,
       none},
      {"password.txt held by a writer: no password known, not even zeros",
       [&](DispFixture& f) {
         device("", true)(f);
         held.Open(f.Folder(321) + "/password.txt", Access::Write, Share::Read,
                   Disposition::OpenExisting);
       },
       std::string(8, '\0'),
       {false, false, false},
       {dev},
       none,
       none},
      {"position without a time",
       [&](DispFixture& f) {
         device("abc", true)(f);
         f.DeviceFile(321, "lastposition.bin", U32(0) + kPosition.substr(4));
       },
       "abc     ",
       {true, false, true},
       none,
       none,
       none},
  };
  for (const CheckCase& c : cases) {
    DispFixture f;
    c.setup(f);
    const DispEnv env = f.Env();
    const std::array<char, 8> pw = Pw(c.password);

    DevFilesRequest data;
    data.serial = 321;
    data.password = pw;
    std::memcpy(data.date.data(), "??????", 6);
    data.SetKind("bin");
    Verdicts got{};
    got.data = CheckDevFilesRequest(env, data, 2);
    EXPECT_EQ(f.Lines(), c.dataLog) << c.name;
    LastPositionRequest position{321, pw, {}};
    got.lastPosition = CheckLastPositionRequest(env, position);
    EXPECT_EQ(f.Lines(), c.lastLog) << c.name;
    got.setRoute = CheckSetRouteRequest(env, SetRouteRequest{321, pw, 9});
    EXPECT_EQ(f.Lines(), c.routeLog) << c.name;
    EXPECT_EQ(got, c.verdicts) << c.name;
  }
}

// The context's clock decides when a device's password.txt and lastposition.bin are remembered:
// once their times lie the settle time behind it, a last-position request is answered from
// memory, even while writers hold both files and have not written yet. A position rewritten
// within the settle time is read again and not remembered, so an old one is never served.
TEST(DispChecksTest, LastPositionIsAnsweredFromMemoryOnlyOnceTheFilesHaveSettled) {
  constexpr int64_t kSettle = FileHeadCache::kSettleMillis;
  DispFixture f;
  f.registry.served.insert(321);
  const std::string folder = f.Device(321, "abc");
  f.DeviceFile(321, "lastposition.bin", kPosition);
  const std::string passwordFile = folder + "/password.txt";
  const std::string positionFile = folder + "/lastposition.bin";
  // Write times well in the past, so that the rewrite below always gives another version.
  const int64_t past = SystemClock::Instance().UnixMillis() - 60000;
  ASSERT_TRUE(SetLastWriteMillis(passwordFile, past));
  ASSERT_TRUE(SetLastWriteMillis(positionFile, past));

  // The position a last-position request for device 321 gets, or "refused".
  const auto ask = [&](const char* password) {
    LastPositionRequest r{321, Pw(password), {}};
    if (!CheckLastPositionRequest(f.Env(), r)) return std::string("refused");
    return std::string(r.position.begin(), r.position.end());
  };
  // The same while writers hold both files: only remembered bytes can answer then.
  const auto askWhileHeld = [&](const char* password) {
    File holders[2];
    EXPECT_TRUE(
        holders[0].Open(passwordFile, Access::Write, Share::Read, Disposition::OpenExisting));
    EXPECT_TRUE(
        holders[1].Open(positionFile, Access::Write, Share::Read, Disposition::OpenExisting));
    return ask(password);
  };

  f.clock.millis =
      std::max(LatestFileTimeMillis(passwordFile), LatestFileTimeMillis(positionFile)) + kSettle;
  EXPECT_EQ(ask("abc     "), kPosition);
  EXPECT_EQ(askWhileHeld("abc     "), kPosition);
  EXPECT_EQ(askWhileHeld("abd     "), "refused");  // compared with the remembered password
  EXPECT_EQ(f.Lines(), std::vector<std::string>{"ERR Прибор 321 неверный пароль (DEV)"});

  // Rewritten with the same length; the clock a millisecond short of the new times settling.
  const std::string moved = U32(10620433) + U32(553000001) + U32(2);
  f.DeviceFile(321, "lastposition.bin", moved);
  f.clock.millis = LatestFileTimeMillis(positionFile) + kSettle - 1;
  EXPECT_EQ(ask("abc     "), moved);
  EXPECT_EQ(askWhileHeld("abc     "), "refused");  // read again, not remembered

  // Settled: remembered from the next read on.
  f.clock.millis += 1;
  EXPECT_EQ(ask("abc     "), moved);
  EXPECT_EQ(askWhileHeld("abc     "), moved);
  EXPECT_EQ(f.Lines(), std::vector<std::string>{});
}

// A data element that finds no file is left out of the answer with the same line whether the
// device has no file at all or the client already holds everything (an incremental download
// with nothing new); only the first is counted as refused.
TEST(DispChecksTest, NothingNewIsLeftOutButNotCountedAsRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;
    const char* date;
    uint32_t start;
    bool refused;
  };
  const std::vector<std::pair<std::string, size_t>> two = {{"0000321-100301.bin", 10},
                                                           {"0000321-100308.bin", 20}};
  const std::vector<Case> cases = {
      {"no file at all, from the start", {}, "??????", 0, true},
      {"no file at all, from a date", {}, "080310", 0, true},
      {"only other kinds", {{"0000321-100308.route", 5}}, "080310", 0, true},
      {"client holds the last file whole", two, "080310", 20, false},
      {"client's date after every file", two, "150310", 0, false},
  };
  for (const Case& c : cases) {
    DispFixture f;
    f.Device(321, "abc");
    for (const auto& [name, size] : c.files) f.DeviceFile(321, name, std::string(size, 'x'));
    DevFilesRequest data;
    data.serial = 321;
    data.password = Pw("abc     ");
    std::memcpy(data.date.data(), c.date, 6);
    data.SetKind("bin");
    data.startOffset = c.start;
    EXPECT_FALSE(CheckDevFilesRequest(f.Env(), data, 2)) << c.name;
    EXPECT_EQ(f.Lines(), std::vector<std::string>{"INF Прибор 321 файлов не найдено"}) << c.name;
    const std::string metrics = f.context.metrics.Render(ProcessStats{});
    const bool counted =
        metrics.find("orbitrace_dispatcher_elements_refused_total{check=\"no_files\"} 1\n") !=
        std::string::npos;
    EXPECT_EQ(counted, c.refused) << c.name;
  }
}

}  // namespace
}  // namespace orbitrace
