/*
 * Tests the settings layer: DerivePaths builds every file and folder path from the program folder,
 * ReadStartupSettings reads the INI at start, writes missing default keys back, deletes obsolete
 * keys and hands legacy redirect keys to a callback, and ReadLogSettings reloads it at run time.
 * Each test writes an INI into a scratch folder, calls a reader and then checks both the Settings
 * values and the file text as the reader left it. Read-only cases show that start-up still ends
 * with usable defaults while a reload throws IniWriteError and leaves values untouched. A
 * concurrency test lets ThreadSanitizer watch reader threads during repeated reloads.
 */
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/FileSystem.h"

namespace orbitrace {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// `path` with the system's separator: on Windows a folder path read from the configuration is
// written with backslashes.
std::string Native(std::string path) {
  // Each '/' becomes kPathDelim; where that is '/' the path comes back as given, so expected
  // values match folder paths read from the file on either system.
  for (char& c : path) {
    if (c == '/') c = kPathDelim;
  }
  return path;
}

class SettingsTest : public ::testing::Test {
 protected:
  // The program folder is passed with a doubled trailing separator; since DerivedPaths expects
  // ProgramDir to equal dir.path(), DerivePaths must strip trailing separators.
  void SetUp() override { s.DerivePaths(dir.path() + "//"); }
  // Returns the INI text as the last reader left it, so tests can check which keys were written
  // back, kept or removed.
  std::string Ini() const { return ReadFile(s.ConfigFile); }
  ScratchDir dir;
  Settings s;
};

// Folders carry a trailing separator; ProgramDir and the two file paths do not.
TEST_F(SettingsTest, DerivedPaths) {
  EXPECT_EQ(s.ProgramDir, dir.path());
  EXPECT_EQ(s.ConfigFile, dir / "OrbitraceServer.ini");
  EXPECT_EQ(s.DBFDir, WithTrailingDelim(dir / "DBF"));
  EXPECT_EQ(s.PasswordsDir, WithTrailingDelim(dir / "Passwords"));
  EXPECT_EQ(s.RedirectDir, WithTrailingDelim(dir / "Redirect"));
  EXPECT_EQ(s.JournalFile, JoinPath(dir / "Logs", "Orbitraceserver.log"));
  EXPECT_EQ(s.log.LogFolder(), WithTrailingDelim(dir / "Logs"));
}

TEST_F(SettingsTest, EmptyFileGainsExactlyTheDefaultKeys) {
  // From an empty file the reader writes every default key, with CRLF line ends, in exactly this
  // order, and no optional key such as Metrics, SyncWrites or Penalty ones.
  WriteFile(s.ConfigFile, "");
  ASSERT_TRUE(ReadStartupSettings(s, nullptr));
  EXPECT_EQ(Ini(), "[COMMON]\r\nDataFolder=" + (dir / "Data") +
                       "\r\nDispatcherPort=2226\r\nWiFiPort=2224\r\nTimeZone=0\r\n[LOG]\r\n"
                       "WriteLog=1\r\nLogLevel=3\r\nEnableLogSplit=1\r\nLogSplitTime=1\r\n"
                       "LogStorageTime=30\r\nWriteDispatcherLog=1\r\nWriteWiFiLog=1\r\n");
  EXPECT_EQ(s.DataFolder, dir / "Data");
  EXPECT_EQ(s.DispatcherPort, 2226);
  EXPECT_EQ(s.WiFiPort, 2224);
  EXPECT_EQ(s.log.logLevel.load(), 3);
  EXPECT_EQ(s.log.enableLogSplit.load(), 1);
  EXPECT_EQ(s.log.logStorageTime.load(), 30);
}

TEST_F(SettingsTest, StartupReadAppliesTheTableRules) {
  // DataFolder loses its trailing slashes; DispatcherPort 67762 keeps its low 16 bits, 67762 -
  // 65536 = 2226; LogLevel=0x2 is read as hex 2; LogStorageTime=abc is not a number and falls back
  // to 0.
  WriteFile(s.ConfigFile,
            "[COMMON]\nDataFolder=/srv/data///\nDispatcherPort=67762\nWriteLog=0\nWriteDebug=1\n"
            "EnableBilling=1\n[LOG]\nLogLevel=0x2\nWriteLog=0\nLogStorageTime=abc\n"
            "[REDIRECT]\nUDPRedirectPort=70000\n[SQL]\nDateTimeFormat=\n");
  ASSERT_TRUE(ReadStartupSettings(s, nullptr));
  EXPECT_EQ(s.DataFolder, Native("/srv/data"));
  EXPECT_EQ(s.DispatcherTcpPort(), 2226);  // 65536 + 2226
  EXPECT_EQ(s.log.logLevel.load(), 2);
  EXPECT_FALSE(s.log.writeLog.load());
  EXPECT_EQ(s.log.logStorageTime.load(), 0);  // not a number: the start-up fallback
  const std::string ini = Ini();
  // WriteDebug is deleted from the file, while the checks after it show the LOG section's own
  // lines keep their LF ends and the hex spelling as written.
  EXPECT_EQ(ini.find("WriteDebug"), std::string::npos);
  // The obsolete COMMON WriteLog is gone; the LOG one stays.
  EXPECT_EQ(ini.find("WriteLog"), ini.rfind("WriteLog"));
  EXPECT_NE(ini.find("[LOG]\nLogLevel=0x2\nWriteLog=0"), std::string::npos);
}

TEST_F(SettingsTest, MetricsEndpointIsOffUnlessAPortIsSet) {
  struct Case {
    const char* common;
    uint16_t port;
    const char* address;
  };
  // An absent key leaves the endpoint off at port 0; 0x10000 keeps its low 16 bits, which are 0;
  // '$2384' is read as hex 0x2384; an empty address falls back to 127.0.0.1.
  const Case cases[] = {
      {"", 0, "127.0.0.1"},
      {"MetricsPort=9100\n", 9100, "127.0.0.1"},
      {"MetricsPort=0x10000\nMetricsAddress=\n", 0, "127.0.0.1"},  // low 16 bits; empty: default
      {"MetricsPort=$2384\nMetricsAddress=0.0.0.0\n", 0x2384, "0.0.0.0"},
  };
  // The same Settings object is reused for every case, so each read must set both values itself.
  for (const Case& c : cases) {
    WriteFile(s.ConfigFile, std::string("[COMMON]\n") + c.common);
    ASSERT_TRUE(ReadStartupSettings(s, nullptr));
    EXPECT_EQ(s.MetricsTcpPort(), c.port) << c.common;
    EXPECT_EQ(s.MetricsAddress, c.address) << c.common;
    // Not a default key: the file does not gain it.
    if (c.common[0] == '\0') {
      EXPECT_EQ(Ini().find("Metrics"), std::string::npos);
    }
  }
}

TEST_F(SettingsTest, SyncWritesIsOffUnlessSet) {
  const std::pair<const char*, bool> cases[] = {{"", false},
                                                {"SyncWrites=1\n", true},
                                                {"SyncWrites=0\n", false},
                                                {"SyncWrites=yes\n", false}};
  for (const auto& [common, on] : cases) {
    WriteFile(s.ConfigFile, std::string("[COMMON]\n") + common);
    // Pre-set to the opposite of the expected value, so each case proves the reader assigns
    // SyncWrites even when the key is missing; only "1" turns it on, "yes" does not.
    s.SyncWrites = !on;
    ASSERT_TRUE(ReadStartupSettings(s, nullptr));
    EXPECT_EQ(s.SyncWrites, on) << common;
  }
  // Not a default key: the file does not gain it.
  WriteFile(s.ConfigFile, "");
  ASSERT_TRUE(ReadStartupSettings(s, nullptr));
  EXPECT_EQ(Ini().find("SyncWrites"), std::string::npos);
}

TEST_F(SettingsTest, RescanSecondsIsOffByDefaultAndBounded) {
  const std::pair<const char*, uint32_t> cases[] = {{"", 0},
                                                    {"RescanSeconds=30\n", 30},
                                                    {"RescanSeconds=-5\n", 0},
                                                    {"RescanSeconds=x\n", 0},
                                                    {"RescanSeconds=999999\n", 86400}};
  for (const auto& [common, seconds] : cases) {
    WriteFile(s.ConfigFile, std::string("[COMMON]\n") + common);
    // Seven is none of the expected results, so each case shows the value is overwritten: a
    // negative or non-numeric value reads as 0 (off) and 999999 is capped at 86400, one day.
    s.RescanSeconds = 7;
    ASSERT_TRUE(ReadStartupSettings(s, nullptr));
    EXPECT_EQ(s.RescanSeconds, seconds) << common;
  }
}

TEST_F(SettingsTest, PenaltiesAreOnByDefaultAndTheirKeysAreBounded) {
  // A COMMON section with no penalty keys: penalties are on with the limits below and an empty
  // trusted list, and none of their keys is added to the file.
  WriteFile(s.ConfigFile, "[COMMON]\n");
  ASSERT_TRUE(ReadStartupSettings(s, nullptr));
  EXPECT_TRUE(s.guard.on);
  EXPECT_EQ(s.guard.sourceFailures, 10u);
  EXPECT_EQ(s.guard.deviceFailures, 10u);
  EXPECT_EQ(s.guard.windowMs, 900000u);
  EXPECT_EQ(s.guard.maxDelayMs, 15000u);
  EXPECT_EQ(s.guard.penaltyConnections, 4u);
  EXPECT_EQ(s.guard.unauthenticatedConnections, 128u);
  EXPECT_TRUE(s.guard.trusted.Empty());
  EXPECT_EQ(Ini().find("Penalt"), std::string::npos);  // none of them is written

  // PenaltyTrusted takes comma-separated IPv4 and IPv6 networks; "office" is none, so it lands in
  // penaltyTrustedRejected instead of failing the read. Numbers out of range are clamped rather
  // than rejected.
  WriteFile(s.ConfigFile,
            "[COMMON]\nPenalties=0\nPenaltyTrusted=10.0.0.0/8, office, 2001:db8::/33\n"
            "PenaltySourceFailures=0\nPenaltyDeviceFailures=25\nPenaltyWindowSeconds=-3\n"
            "PenaltyMaxDelaySeconds=99999\nPenaltyConnections=2\nUnauthenticatedConnections=0\n");
  ASSERT_TRUE(ReadStartupSettings(s, nullptr));
  EXPECT_FALSE(s.guard.on);
  EXPECT_TRUE(s.guard.trusted.Contains(ClientAddress::Parse("10.200.0.1")));
  // With /33 the first 33 bits must match: the top bit of the third group is 0 in 7fff and 1 in
  // 8000, so only the first address is inside.
  EXPECT_TRUE(s.guard.trusted.Contains(ClientAddress::Parse("2001:db8:7fff::1")));
  EXPECT_FALSE(s.guard.trusted.Contains(ClientAddress::Parse("2001:db8:8000::1")));
  EXPECT_EQ(s.penaltyTrustedRejected, std::vector<std::string>{"office"});
  EXPECT_EQ(s.guard.sourceFailures, 1u);  // at least one
  EXPECT_EQ(s.guard.deviceFailures, 25u);
  EXPECT_EQ(s.guard.windowMs, 1000u);       // at least a second
  EXPECT_EQ(s.guard.maxDelayMs, 3600000u);  // at most an hour
  EXPECT_EQ(s.guard.penaltyConnections, 2u);
  EXPECT_EQ(s.guard.unauthenticatedConnections, 0u);  // no cap
}

TEST_F(SettingsTest, LegacyRedirectKeysAreHandedOverAndDeleted) {
  WriteFile(s.ConfigFile,
            "[REDIRECT]\nRedirectEnable=1\nRedirectServer=host\nRedirectPort=2225\n"
            "RedirectPeriod=5\nRedirectFormat=1\nRedirectAll=1\nUDPRedirectServer=keep\n");
  int calls = 0;
  // The callback sees the legacy keys still present and runs once; afterwards every legacy key is
  // gone, while UDPRedirectServer, not a legacy key, stays.
  ASSERT_TRUE(ReadStartupSettings(s, [&](IniFile& ini) {
    ++calls;
    EXPECT_EQ(ini.ReadString("REDIRECT", "RedirectServer", ""), "host");
  }));
  EXPECT_EQ(calls, 1);
  const std::string ini = Ini();
  for (const char* key : {"RedirectEnable", "RedirectServer", "RedirectPort", "RedirectPeriod",
                          "RedirectFormat", "RedirectAll"}) {
    // Searching with a leading newline keeps "UDPRedirectServer" from matching "RedirectServer".
    EXPECT_EQ(ini.find(std::string("\n") + key), std::string::npos) << key;
  }
  EXPECT_NE(ini.find("UDPRedirectServer=keep"), std::string::npos);
  // A second read finds nothing to migrate.
  ASSERT_TRUE(ReadStartupSettings(s, [&](IniFile&) { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(SettingsTest, ConfigurationThatCannotBeUpdatedIsStillReadWithTheDefaults) {
  ORBITRACE_SKIP_UNLESS_READ_ONLY_REFUSES_WRITERS();
  // A read-only file that lacks keys: what it holds is used, the rest takes the written
  // defaults (never port 0), and SettingsLoaded stays false.
  WriteFile(s.ConfigFile,
            "[COMMON]\nDataFolder=/d/\nEnableBilling=1\nWiFiPort=3000\n[LOG]\nLogLevel=2\n");
  // Read-only, so writing the defaults back fails: ReadStartupSettings returns false but still
  // fills every value from the file or from the defaults.
  ASSERT_TRUE(SetReadOnly(s.ConfigFile, true));
  EXPECT_FALSE(ReadStartupSettings(s, nullptr));
  EXPECT_FALSE(s.SettingsLoaded);
  EXPECT_EQ(s.DispatcherPort, 2226);
  EXPECT_EQ(s.WiFiPort, 3000);
  EXPECT_EQ(s.DataFolder, Native("/d"));
  EXPECT_EQ(s.log.logLevel.load(), 2);
  EXPECT_EQ(s.log.enableLogSplit.load(), 1);
  EXPECT_EQ(s.log.logStorageTime.load(), 30);  // not 0: that would delete every old log
  // The file is left byte for byte as it was written.
  EXPECT_EQ(Ini(), "[COMMON]\nDataFolder=/d/\nEnableBilling=1\nWiFiPort=3000\n[LOG]\nLogLevel=2\n");

  // A folder in the file's place: every key takes its default.
  Settings other;
  // ForceDirectories makes a folder where the INI should be, so it can be neither read nor
  // written; all values take defaults and DataFolder is the program folder plus "Data".
  other.DerivePaths(dir / "other");
  ASSERT_TRUE(ForceDirectories(other.ConfigFile));
  EXPECT_FALSE(ReadStartupSettings(other, nullptr));
  EXPECT_EQ(other.DispatcherPort, 2226);
  EXPECT_EQ(other.WiFiPort, 2224);
  EXPECT_EQ(other.DataFolder, JoinPath(dir / "other", "Data"));
  EXPECT_EQ(other.log.logLevel.load(), 3);
  EXPECT_TRUE(DirectoryExists(other.ConfigFile));
}

TEST_F(SettingsTest, RelativeDataFolderLiesInTheProgramFolder) {
  WriteFile(s.ConfigFile, "[COMMON]\nDataFolder=store/data/\n");
  ASSERT_TRUE(ReadStartupSettings(s, nullptr));
  EXPECT_EQ(s.DataFolder, dir / Native("store/data"));
  // An empty value stays empty, an absolute one only loses its trailing separators, and a relative
  // one is joined to the program folder, which counts as the root when empty.
  EXPECT_EQ(ResolveDataFolder("/p", ""), "");
  EXPECT_EQ(ResolveDataFolder("/p", "/abs//"), Native("/abs"));
  EXPECT_EQ(ResolveDataFolder("", "rel"), kPathDelim + std::string("rel"));  // program folder "/"
}

TEST_F(SettingsTest, ReloadUsesItsOwnFallbacksAndFailsWithoutTouchingValues) {
  ORBITRACE_SKIP_UNLESS_READ_ONLY_REFUSES_WRITERS();
  WriteFile(s.ConfigFile, "[COMMON]\nDataFolder=/d\n[LOG]\nLogLevel=4\n");
  ReadLogSettings(s);
  EXPECT_EQ(s.log.logLevel.load(), 4);
  // The defaults were written back first, so the reload reads the written values.
  EXPECT_EQ(s.log.enableLogSplit.load(), 1);
  EXPECT_EQ(s.log.logStorageTime.load(), 30);

  WriteFile(s.ConfigFile, "[COMMON]\nDataFolder=/d\n[LOG]\nLogLevel=2\n");
  // Now the write-back fails: ReadLogSettings throws IniWriteError before assigning anything, so
  // LogLevel stays 4 instead of taking the file's 2.
  ASSERT_TRUE(SetReadOnly(s.ConfigFile, true));
  EXPECT_THROW(ReadLogSettings(s), IniWriteError);
  EXPECT_EQ(s.log.logLevel.load(), 4);
}

TEST_F(SettingsTest, ReloadNeverMovesTheDataFolder) {
  WriteFile(s.ConfigFile, "[COMMON]\nDataFolder=/configured\n");
  ASSERT_TRUE(ReadStartupSettings(s, nullptr));
  // The key vanished (an operator removed it, or a save was half done): the reload puts the
  // default back into the file, but the running server keeps its folder.
  WriteFile(s.ConfigFile, "[LOG]\nLogLevel=2\n");
  ReadLogSettings(s);
  EXPECT_EQ(s.DataFolder, Native("/configured"));
  EXPECT_EQ(s.log.logLevel.load(), 2);
  EXPECT_NE(Ini().find("DataFolder=" + (dir / "Data")), std::string::npos);
}

// Connection threads read the settings while the main thread reloads them from files with and
// without a DataFolder key; ThreadSanitizer sees any write of a value they read without a lock.
TEST(SettingsConcurrencyTest, ReloadWhileConnectionsReadTheSettings) {
  ScratchDir dir;
  Settings s;
  s.DerivePaths(dir.path());
  WriteFile(s.ConfigFile, "[COMMON]\nDataFolder=/configured\nWiFiPort=3000\n");
  ASSERT_TRUE(ReadStartupSettings(s, nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> wrongFolder{0};
  std::vector<std::thread> readers;
  const std::string configured = Native("/configured");
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // DataFolder and the WiFi port must never change under a reload, even when the file lacks
        // DataFolder or offers WiFiPort=9.
        if (s.DataFolder != configured || s.WiFiTcpPort() != 3000) ++wrongFolder;
        const int level = s.log.logLevel.load();
        // The level must stay within 1 to 4 while the files alternate between LogLevel=2 and the
        // default 3 written back to a file with no LOG section.
        if (level < 1 || level > 4) ++wrongFolder;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Even passes hold only a LOG section and odd passes only WiFiPort=9, so no reload sees
    // DataFolder and half of them see another WiFi port.
    WriteFile(s.ConfigFile, i % 2 == 0 ? "[LOG]\nLogLevel=2\n" : "[COMMON]\nWiFiPort=9\n");
    ReadLogSettings(s);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrongFolder.load(), 0);
  EXPECT_EQ(s.DataFolder, configured);
}

}  // namespace
}  // namespace orbitrace
