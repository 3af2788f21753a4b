#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "TestSupport.h"
#include "WiFiTestSupport.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "service/OrbitraceService.h"

namespace orbitrace::test {
namespace {

constexpr uint32_t kSerial = 1234567;

std::string WeekFile(const std::string& dataFolder) {
  const LocalDateTime now = SystemClock::Instance().Now();
  const Date monday = MondayOf(Date{now.year, now.month, now.day});
  char name[64];
  std::snprintf(name, sizeof name, "/1234567/1234567-%02d%02d%02d.sbin", monday.year % 100,
                monday.month, monday.day);
  return dataFolder + name;
}

// Whatever the configuration file turns into while the server runs (a key removed, a half-saved
// file, a file that cannot be read), uploads keep going to the folder configured at the start.
TEST(SettingsIntegrationTest, ReloadNeverMovesUploadsAwayFromTheConfiguredFolder) {
  ScratchDir dir;
  ForceDirectories(dir / "DBF");
  WriteFile(dir / "DBF/devices.atg", "1234567: PASSWORD=secret12;\r\n");
  const uint16_t wifiPort = FreeTcpPort();
  const std::string ports = "DispatcherPort=" + std::to_string(FreeTcpPort()) +
                            "\r\nWiFiPort=" + std::to_string(wifiPort) + "\r\n";
  // A relative folder lies in the program folder, not in the working directory.
  WriteFile(dir / "OrbitraceServer.ini", "[COMMON]\r\nDataFolder=store\r\n" + ports);
  ServerProcess server;
  server.Start(dir.path());

  // Identifies and uploads `records` records on a new connection; true when acknowledged.
  uint32_t next = 0;
  const auto upload = [&](size_t records) {
    LoopbackClient device(wifiPort);
    const WiFiMessage identify = Msg(64, kSerial);
    if (!device.Send(identify.Bytes()) ||
        device.Read(35) != Frame(identify, "DEVICE_ACCEPT", false)) {
      return false;
    }
    const WiFiMessage data = Msg(4, kSerial, Records(records, 16, next));
    next += static_cast<uint32_t>(records);
    return device.Send(data.Bytes()) && device.Read(33) == Frame(data, "DATA_ACCEPT", true);
  };
  ASSERT_TRUE(WaitUntil([&] { return upload(1); }, 20000)) << ReadFile(dir / "server.out");
  const std::string week = WeekFile(dir / "store");
  ASSERT_EQ(ReadFile(week).size(), 16u);

  const std::string defaultLine =
      "DataFolder=" + ServerPath(dir.path()) + ServerPathDelim() + "Data";
  const auto iniHasDefault = [&] {
    return WaitUntil(
        [&] {
          return ReadFile(dir / "OrbitraceServer.ini").find(defaultLine) != std::string::npos;
        },
        5000);
  };
  // The key removed: the reload writes the default back into the file, and nothing more.
  WriteFile(dir / "OrbitraceServer.ini", "[COMMON]\r\n" + ports + "[LOG]\r\nLogLevel=2\r\n");
  ASSERT_TRUE(iniHasDefault());
  EXPECT_TRUE(upload(1));
  // A half-saved file.
  WriteFile(dir / "OrbitraceServer.ini", "[COMMON]\r\nDataFo");
  ASSERT_TRUE(iniHasDefault());
  EXPECT_TRUE(upload(1));
  // A file too large to be taken for a configuration (saved by renaming it into place, so that
  // no reload reads it half written): the reload fails and says so.
  WriteFile(dir / "big.tmp", "[COMMON]\r\n" + std::string(17 << 20, ';'));
  ASSERT_EQ(std::rename((dir / "big.tmp").c_str(), (dir / "OrbitraceServer.ini").c_str()), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ChannelLog(dir.path(), "DispLog").find("Исключение в TDirMonitor::Execute.") !=
               std::string::npos;
      },
      5000));
  EXPECT_TRUE(upload(1));

  EXPECT_EQ(ReadFile(week).size(), 4u * 16);
  EXPECT_FALSE(DirectoryExists(dir / "Data"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
}

// A configuration that cannot be brought up to date at the start still gives the dispatcher its
// configured or default port (never one the kernel picks), keeps the WiFi port closed and says
// so in the journal.
TEST(SettingsIntegrationTest,
     ConfigurationThatCannotBeWrittenStillServesDispatchersOnDefaultPorts) {
  struct Case {
    const char* what;
    bool folder;  // a folder in the file's place, else a read-only file that lacks keys
  } cases[] = {{"folder", true}, {"read-only file", false}};
  for (const Case& c : cases) {
    if (!c.folder && WindowsServerIgnoresReadOnly()) GTEST_SKIP() << kWineReadOnlyAsRoot;
    ScratchDir dir;
    const uint16_t wifiPort = c.folder ? 2224 : FreeTcpPort();
    const uint16_t dispPort = c.folder ? 2226 : FreeTcpPort();
    const std::string ini = dir / "OrbitraceServer.ini";
    if (c.folder) {
      ASSERT_TRUE(ForceDirectories(ini));
    } else {
      WriteFile(ini, "[COMMON]\r\nDispatcherPort=" + std::to_string(dispPort) +
                         "\r\nWiFiPort=" + std::to_string(wifiPort) + "\r\n");
      ASSERT_TRUE(SetReadOnly(ini, true));
    }
    ServerProcess server;
    server.Start(dir.path());
    LoopbackClient dispatcher(dispPort, 10000);
    EXPECT_TRUE(dispatcher.connected()) << c.what << ReadFile(dir / "server.out");
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto lines = JournalLines(dir.path());
          return std::find(lines.begin(), lines.end(), kSettingsNotLoadedLine) != lines.end();
        },
        5000))
        << c.what;
    LoopbackClient wifi(wifiPort, 0);
    EXPECT_FALSE(wifi.connected()) << c.what;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << c.what << ReadFile(dir / "server.out");
  }
}

}  // namespace
}  // namespace orbitrace::test
