/*
 * Exercises the built server as a whole: its first start on an empty folder, the order of its
 * device-list build and WiFi listener, its systemd install and uninstall, its `init` command, its
 * handling of a read-only configuration and its command-line exit codes. The first tests run a
 * ServerProcess in a scratch folder, stop it with SIGTERM and inspect the files it left. The later
 * ones run one server command at a time through RunServerCommand and check its exit status, output
 * and files. SIGTERM must come before the journal is read, so it holds every line of the run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "WiFiTestSupport.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/TextCodec.h"
#include "service/OrbitraceService.h"

namespace orbitrace::test {
namespace {

// Devices.txt and Redirect.txt are planted with stale content so the checks at the end show that
// the start rewrites the first and removes the second.
TEST(ServiceIntegrationTest, FirstStartOnDefaultPortsWritesDefaultsAndJournalAndStopsOnSigterm) {
  ScratchDir dir;
  WriteFile(dir / "Devices.txt", "stale");
  WriteFile(dir / "Redirect.txt", "stale");
  ServerProcess server;
  server.Start(dir.path());
  const std::string journal = dir / "Logs/Orbitraceserver.log";
  // A whole CRLF-ended line is waited for, so a journal caught mid-write does not pass.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(journal).find("\r\n") != std::string::npos; }, 10000))
      << ReadFile(dir / "server.out");
  // Give the start-up a moment past the journal line to finish the configuration read.
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(dir / "OrbitraceServer.ini").find("TimeZone") != std::string::npos; },
      10000));
  // Sent only once TimeZone is in the configuration, so the defaults are fully written; a clean
  // stop must exit with status 0 within 5 s.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(5000), 0) << ReadFile(dir / "server.out");

  // The first line of the journal; the listeners' lines follow it.
  const std::string text = Cp1251ToUtf8(ReadFile(journal));
  // The line keeps its CRLF; with no CRLF, npos + 2 wraps to 1, the line is one character long and
  // the size assertion below fails.
  const std::string line = text.substr(0, text.find("\r\n") + 2);
  // The layout is '[', nineteen characters of stamp whose format is not checked, "] " at offset
  // 20, then the message from offset 22.
  ASSERT_GE(line.size(), 22u);
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line.substr(20, 2), "] ");
  EXPECT_EQ(line.substr(22), "Служба запущена\r\n");

  const std::string ini = ReadFile(dir / "OrbitraceServer.ini");
  // An exact match, so key order, CRLF endings and every default value count; DataFolder is the
  // program folder as ServerPath gives it, plus the server's path delimiter and Data.
  const std::string expected = "[COMMON]\r\nDataFolder=" + ServerPath(dir.path()) +
                               ServerPathDelim() +
                               "Data\r\nDispatcherPort=2226\r\nWiFiPort=2224\r\nTimeZone=0\r\n"
                               "[LOG]\r\nWriteLog=1\r\nLogLevel=3\r\nEnableLogSplit=1\r\n"
                               "LogSplitTime=1\r\nLogStorageTime=30\r\nWriteDispatcherLog=1\r\n"
                               "WriteWiFiLog=1\r\n";
  EXPECT_EQ(ini, expected);
  EXPECT_FALSE(FileExists(dir / "Redirect.txt"));
  // Devices.txt is written anew by the first build, with nothing listed.
  EXPECT_EQ(ReadFile(dir / "Devices.txt"), "");
}

// The device list is in place before the WiFi port listens: a listed device is accepted on its
// first identification, sent on the first connection that gets through, after a first start and
// after a restart of the same folder. The journal says what the first build listed before the
// ports open.
TEST(ServiceIntegrationTest, ListedDeviceIsAcceptedFromTheMomentThePortListens) {
  constexpr uint32_t kSerial = 1234567;
  ScratchDir dir;
  const uint16_t wifiPort = FreeTcpPort();
  WritePortsConfig(dir.path(), FreeTcpPort(), wifiPort);
  ASSERT_TRUE(ForceDirectories(dir / "DBF"));
  WriteFile(dir / "DBF/devices.atg", std::to_string(kSerial) + ": PASSWORD=secret12;\r\n");
  // Both passes use the same folder, so the second checks a restart over files the first start
  // left.
  for (const char* run : {"first start", "restart"}) {
    SCOPED_TRACE(run);
    ServerProcess server;
    server.Start(dir.path());
    // The device connects as soon as the port accepts; if the list were still being built, the
    // identification below would not get DEVICE_ACCEPT.
    LoopbackClient device(wifiPort, 10000);
    ASSERT_TRUE(device.connected()) << ReadFile(dir / "server.out");
    WiFiMessage identify = Msg(64, kSerial);
    // Must match the PASSWORD written into devices.atg above.
    identify.password = "secret12";
    ASSERT_TRUE(device.Send(identify.Bytes()));
    EXPECT_EQ(device.Read(35), Frame(identify, "DEVICE_ACCEPT", false));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
  }
  const std::vector<std::string> lines = JournalLines(dir.path());
  // The first line matching the pattern, across the journal of both runs; it must report one
  // device and no dispatcher passwords.
  const auto built = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return std::regex_match(line, std::regex("Списки построены за [0-9]+ мс: приборов 1, "
                                             "паролей диспетчеров 0"));
  });
  const auto listening = std::find(lines.begin(), lines.end(), "Модуль WiFi запущен");
  // Iterator order: the build line has to come before the WiFi module's start line.
  EXPECT_TRUE(built < listening) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace orbitrace::test

namespace orbitrace::test {
namespace {

// Runs a server command through the shell with stderr merged into stdout, reads all of its output
// into output when one is given, and returns the exit code from pclose's status.
int RunServerCommand(const std::string& args, std::string* output = nullptr) {
  const std::string cmd = ServerCommand(args) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (output) *output = out;
  return WEXITSTATUS(status);
}

TEST(ServiceIntegrationTest, InstallWritesUnitAndResetsDataFolderUnlessKeptUninstallRemovesIt) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER("the systemd unit is the Linux build's installation");
  ScratchDir prog, units;
  // The install below must replace this DataFolder with the program folder's Data, keep LogLevel=1
  // and add the default WiFiPort.
  WriteFile(prog / "OrbitraceServer.ini", "[COMMON]\nDataFolder=/elsewhere\n[LOG]\nLogLevel=1\n");
  std::string out;
  ASSERT_EQ(RunServerCommand("install --program-dir " + prog.path() + " --unit-dir " + units.path(),
                             &out),
            0)
      << out;
  const std::string unit = ReadFile(units / "OrbitraceService.service");
  // Each entry only has to appear somewhere in the unit; ExecStart and ReadWritePaths quote the
  // paths.
  for (const std::string& line :
       {std::string("Type=notify"), std::string("TasksMax=infinity"),
        std::string("After=network-online.target"), std::string("NoNewPrivileges=yes"),
        "ExecStart=\"" + std::string(ORBITRACE_SERVER_PATH) + "\" run --program-dir \"" +
            prog.path() + "\"",
        "ReadWritePaths=\"" + prog.path() + "\"", std::string("Description=Обеспечивет приём"),
        "RestartPreventExitStatus=" + std::to_string(kExitStartRefused)}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(unit.find("PrivateNetwork"), std::string::npos);
  const std::string ini = ReadFile(prog / "OrbitraceServer.ini");
  EXPECT_NE(ini.find("DataFolder=" + prog.path() + "/Data\n"), std::string::npos);
  EXPECT_NE(ini.find("LogLevel=1"), std::string::npos);
  EXPECT_NE(ini.find("WiFiPort=2224"), std::string::npos);

  // An installer's upgrade installs again over an operator's data folder, and keeps it.
  WriteFile(prog / "OrbitraceServer.ini", "[COMMON]\nDataFolder=/elsewhere\n");
  // With --keep-data-folder the operator's DataFolder survives a second install.
  ASSERT_EQ(RunServerCommand("install --program-dir " + prog.path() + " --unit-dir " +
                             units.path() + " --keep-data-folder"),
            0);
  EXPECT_NE(ReadFile(prog / "OrbitraceServer.ini").find("DataFolder=/elsewhere\n"),
            std::string::npos);
  // Exit status 2 is the usage error, the same code an unknown command gets below.
  EXPECT_EQ(RunServerCommand("run --keep-data-folder"), 2) << "only install takes it";

  // Uninstall needs only the unit folder and removes the unit file.
  EXPECT_EQ(RunServerCommand("uninstall --unit-dir " + units.path()), 0);
  EXPECT_FALSE(FileExists(units / "OrbitraceService.service"));
}

TEST(ServiceIntegrationTest, InstallIsUndoneWhenTheConfigurationCannotBeWritten) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER("the systemd unit is the Linux build's installation");
  ScratchDir prog, units;
  WriteFile(prog / "OrbitraceServer.ini", "[COMMON]\n");
  // Writing the configuration fails, so install must exit with 1 and leave no unit file behind.
  ASSERT_TRUE(SetReadOnly(prog / "OrbitraceServer.ini", true));
  std::string out;
  EXPECT_EQ(RunServerCommand("install --program-dir " + prog.path() + " --unit-dir " + units.path(),
                             &out),
            1);
  EXPECT_FALSE(FileExists(units / "OrbitraceService.service")) << out;
}

// `init` prepares a program folder the way a first start would, without starting: it keeps every
// value an operator has set and leaves a folder it has already prepared unchanged.
TEST(ServiceIntegrationTest, InitWritesMissingDefaultsKeepsOperatorValuesAndCreatesFolders) {
  // One program folder whose parents do not exist yet, and one holding an operator's settings.
  ScratchDir root;
  const std::string fresh = root / "new/program";
  const std::string edited = root / "edited";
  ASSERT_TRUE(ForceDirectories(edited));
  WriteFile(edited + "/OrbitraceServer.ini",
            "[COMMON]\r\nDataFolder=store\r\nWiFiPort=5000\r\n[LOG]\r\nLogLevel=1\r\n");
  std::string out;
  for (const std::string& prog : {fresh, edited}) {
    // The path is single-quoted because the command line passes through the shell.
    ASSERT_EQ(RunServerCommand("init --program-dir '" + ServerPath(prog) + "'", &out), 0) << out;
    for (const char* folder : {"Logs", "Passwords", "DBF"})
      EXPECT_TRUE(DirectoryExists(prog + "/" + folder)) << prog << " " << folder;
    const std::string ini = ReadFile(prog + "/OrbitraceServer.ini");
    EXPECT_NE(ini.find("DispatcherPort=2226\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("LogStorageTime=30\r\n"), std::string::npos) << ini;
    // A second run finds nothing to add.
    ASSERT_EQ(RunServerCommand("init --program-dir '" + ServerPath(prog) + "'", &out), 0) << out;
    EXPECT_EQ(ReadFile(prog + "/OrbitraceServer.ini"), ini);
  }
  const std::string freshIni = ReadFile(fresh + "/OrbitraceServer.ini");
  EXPECT_NE(freshIni.find("DataFolder=" + ServerPath(fresh) + ServerPathDelim() + "Data\r\n"),
            std::string::npos)
      << freshIni;
  EXPECT_TRUE(DirectoryExists(fresh + "/Data"));
  // rfind at offset 0 is a prefix test: the operator's lines stay first and in their order.
  EXPECT_EQ(ReadFile(edited + "/OrbitraceServer.ini")
                .rfind("[COMMON]\r\nDataFolder=store\r\n"
                       "WiFiPort=5000\r\n",
                       0),
            0u);
  EXPECT_NE(ReadFile(edited + "/OrbitraceServer.ini").find("LogLevel=1\r\n"), std::string::npos);
  // A relative data folder lies in the program folder.
  EXPECT_TRUE(DirectoryExists(edited + "/store"));
  EXPECT_FALSE(DirectoryExists(edited + "/Data"));
}

TEST(ServiceIntegrationTest, InitFailsWhenTheConfigurationCannotBeWritten) {
  // Skipped where WindowsServerIgnoresReadOnly reports that read-only files can still be written.
  if (WindowsServerIgnoresReadOnly()) GTEST_SKIP() << kWineReadOnlyAsRoot;
  ScratchDir prog;
  WriteFile(prog / "OrbitraceServer.ini", "[COMMON]\r\n");
  ASSERT_TRUE(SetReadOnly(prog / "OrbitraceServer.ini", true));
  std::string out;
  EXPECT_EQ(RunServerCommand("init --program-dir '" + ServerPath(prog.path()) + "'", &out), 1)
      << out;
  // A failed init leaves the file exactly as it was.
  EXPECT_EQ(ReadFile(prog / "OrbitraceServer.ini"), "[COMMON]\r\n");
}

// The server must run and stop cleanly although it cannot add its defaults; the configuration
// stays byte for byte as written.
TEST(ServiceIntegrationTest, ReadOnlyConfigurationStillStartsAndStops) {
  if (WindowsServerIgnoresReadOnly()) GTEST_SKIP() << kWineReadOnlyAsRoot;
  ScratchDir dir;
  WriteFile(dir / "OrbitraceServer.ini", "[COMMON]\nDataFolder=/x\n");
  ASSERT_TRUE(SetReadOnly(dir / "OrbitraceServer.ini", true));
  ServerProcess server;
  server.Start(dir.path());
  ASSERT_TRUE(
      WaitUntil([&] { return !ReadFile(dir / "Logs/Orbitraceserver.log").empty(); }, 10000));
  // A short pause past the first journal line before stopping.
  SleepMs(200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(5000), 0);
  EXPECT_EQ(ReadFile(dir / "OrbitraceServer.ini"), "[COMMON]\nDataFolder=/x\n");
}

// Exit status 0 for --help and --version, 2 for an unknown command, an option missing its value,
// or no arguments.
TEST(ServiceIntegrationTest, CommandLineHelpVersionAndErrors) {
  std::string out;
  EXPECT_EQ(RunServerCommand("--help", &out), 0);
  EXPECT_NE(out.find("run [--program-dir DIR]"), std::string::npos);
  EXPECT_NE(out.find(std::to_string(kExitStartRefused) + " when "), std::string::npos) << out;
  EXPECT_EQ(RunServerCommand("--version", &out), 0);
  // A prefix test: the version output must begin with the program's name.
  EXPECT_EQ(out.rfind("orbitrace-server ", 0), 0u);
  EXPECT_EQ(RunServerCommand("frobnicate", &out), 2);
  EXPECT_EQ(RunServerCommand("run --program-dir", &out), 2);
  EXPECT_EQ(RunServerCommand("", &out), 2);
}

}  // namespace
}  // namespace orbitrace::test
