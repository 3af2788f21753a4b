#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "service/OrbitraceService.h"

namespace orbitrace::test {
namespace {

std::string VersionAnswer() {
  return "OrbitraceServer " + std::to_string(ORBITRACE_VERSION_MAJOR) + "." +
         std::to_string(ORBITRACE_VERSION_MINOR) + "." + std::to_string(ORBITRACE_VERSION_RELEASE) +
         "." + std::to_string(ORBITRACE_VERSION_BUILD) + "-W";
}

bool JournalHas(const std::string& programDir, const std::string& line) {
  const auto lines = JournalLines(programDir);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool LogHas(const std::string& programDir, const std::string& channel, const std::string& text) {
  return ChannelLog(programDir, channel).find(text) != std::string::npos;
}

std::string ClientLine(const LoopbackClient& client) {
  return "Клиент 127.0.0.1:" + std::to_string(client.localPort()) + " подключен";
}

// The journal line of a listener whose port another socket holds: the address, the port and the
// system's reason follow the line's old text.
std::string HeldPortLine(const std::string& module, uint16_t port) {
  return module + ": Не удалось создать сокет на адресе 0.0.0.0:" + std::to_string(port) + " (" +
         std::strerror(EADDRINUSE) + ")";
}

// The line as the server wrote it: the Windows server words the reason in its system's language,
// so only the part before it is compared there.
bool IsHeldPortLine(const std::string& line, const std::string& module, uint16_t port) {
  const std::string expected = HeldPortLine(module, port);
  if (!ServerIsWindowsExe()) return line == expected;
  const size_t reason = expected.find(" (") + 2;
  return line.compare(0, reason, expected, 0, reason) == 0 && line.size() > reason + 1 &&
         line.back() == ')';
}

// The journal's line that IsHeldPortLine() finds; "" when there is none.
std::string FindHeldPortLine(const std::string& programDir, const std::string& module,
                             uint16_t port) {
  for (const std::string& line : JournalLines(programDir)) {
    if (IsHeldPortLine(line, module, port)) return line;
  }
  return "";
}

TEST(ListenersIntegrationTest, ServesBothPortsAnswersStatusAndStopsPromptlyOnSigterm) {
  ScratchDir dir;
  const uint16_t dispPort = FreeTcpPort();
  const uint16_t wifiPort = FreeTcpPort();
  WritePortsConfig(dir.path(), dispPort, wifiPort);
  ServerProcess server;
  ASSERT_TRUE(server.StartAnswering(dir.path()));
  EXPECT_EQ(RunServerCommand("status").out, VersionAnswer() + "\n");

  // Each accepted client is announced under its own port, in host byte order.
  {
    LoopbackClient dispClient(dispPort, 5000);
    LoopbackClient wifiClient(wifiPort, 5000);
    ASSERT_TRUE(dispClient.connected());
    ASSERT_TRUE(wifiClient.connected());
    EXPECT_TRUE(
        WaitUntil([&] { return LogHas(dir.path(), "DispLog", ClientLine(dispClient)); }, 5000))
        << ChannelLog(dir.path(), "DispLog");
    EXPECT_TRUE(WaitUntil(
        [&] { return LogHas(dir.path(), "WiFiLog", "Прибор:      0\t" + ClientLine(wifiClient)); },
        5000))
        << ChannelLog(dir.path(), "WiFiLog");
  }

  // Both listeners wait for clients that never come: the stop must not depend on them.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");

  // The lists are built before the ports open; the stop ends both listeners and restarts
  // neither.
  std::vector<std::string> lines;
  for (const std::string& line : JournalLines(dir.path())) {
    if (line.rfind("Обновление списка приборов", 0) != 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Служба запущена");
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("Списки построены за [0-9]+ мс: приборов 0, паролей диспетчеров 0")))
      << lines[1];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 4),
            (std::vector<std::string>{"Диспетчерский модуль запущен", "Модуль WiFi запущен"}));
  std::vector<std::string> stops(lines.begin() + 4, lines.end());
  std::sort(stops.begin(), stops.end());
  EXPECT_EQ(stops, (std::vector<std::string>{"Диспетчерский модуль остановлен",
                                             "Модуль WiFi остановлен"}));

  const CommandResult none = RunServerCommand("status");
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.out, "");
}

TEST(ListenersIntegrationTest, TakenPortEndsThatListenerWithCodeOneWhileTheOtherServes) {
  ScratchDir dir;
  // A socket without address reuse holds the dispatcher port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  uint16_t dispPort = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        dispPort = FreeTcpPort();
        addr.sin_port = htons(dispPort);
        return bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      },
      5000));
  ASSERT_EQ(listen(holder, 1), 0);
  const uint16_t wifiPort = FreeTcpPort();
  WritePortsConfig(dir.path(), dispPort, wifiPort);

  ServerProcess server;
  server.Start(dir.path());
  ASSERT_TRUE(
      WaitUntil([&] { return JournalHas(dir.path(), "Диспетчерский модуль остановлен"); }, 10000))
      << ReadFile(dir / "server.out");
  {
    LoopbackClient wifiClient(wifiPort, 5000);
    ASSERT_TRUE(wifiClient.connected());
    EXPECT_TRUE(
        WaitUntil([&] { return LogHas(dir.path(), "WiFiLog", ClientLine(wifiClient)); }, 5000));
  }
  // The failed listener logged its start message and nothing else.
  const std::string dispLog = ChannelLog(dir.path(), "DispLog");
  EXPECT_NE(dispLog.find("Диспетчерский модуль запущен"), std::string::npos);
  EXPECT_EQ(std::count(dispLog.begin(), dispLog.end(), '\n'), 1) << dispLog;

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(10000), 0);
  close(holder);

  std::vector<std::string> disp;
  for (const std::string& line : JournalLines(dir.path())) {
    if (line.rfind("Диспетчерский модуль", 0) == 0) disp.push_back(line);
  }
  // The failure lines follow each other, and the listener is not started again.
  ASSERT_EQ(disp.size(), 3u) << ::testing::PrintToString(disp);
  EXPECT_EQ(disp[0], "Диспетчерский модуль запущен");
  EXPECT_TRUE(IsHeldPortLine(disp[1], "Диспетчерский модуль", dispPort)) << disp[1];
  EXPECT_EQ(disp[2], "Диспетчерский модуль остановлен");
  const auto lines = JournalLines(dir.path());
  const auto failure = std::find(lines.begin(), lines.end(), disp[1]);
  ASSERT_NE(failure, lines.end());
  ASSERT_NE(failure + 1, lines.end());
  EXPECT_EQ(*(failure + 1), "Диспетчерский модуль остановлен");
  EXPECT_TRUE(JournalHas(dir.path(), "Модуль WiFi остановлен"));
}

// A listening socket without address reuse on a free port, so that the server cannot bind it.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = WaitUntil(
        [&] {
          port = FreeTcpPort();
          addr.sin_port = htons(port);
          return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        },
        5000);
    if (!bound || listen(fd, 1) != 0) port = 0;
  }
  ~HeldPort() { close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The foreground run shows its journal on the standard error, the failure marked as such, unless
// --quiet; the journal file is the same either way.
TEST(ListenersIntegrationTest, RunEchoesTheJournalToStandardErrorUnlessQuiet) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "default");
    ScratchDir dir;
    HeldPort held;
    ASSERT_NE(held.port, 0);
    WritePortsConfig(dir.path(), held.port, FreeTcpPort());
    ServerProcess server;
    if (quiet) server.SetRunArguments({"--quiet"});
    server.Start(dir.path());
    ASSERT_TRUE(
        WaitUntil([&] { return JournalHas(dir.path(), "Диспетчерский модуль остановлен"); }, 10000))
        << ReadFile(dir / "server.out");
    const std::string failure = FindHeldPortLine(dir.path(), "Диспетчерский модуль", held.port);
    ASSERT_FALSE(failure.empty()) << ::testing::PrintToString(JournalLines(dir.path()));
    if (!quiet) {
      // The echo is written by a thread of its own: it may come a moment after the file.
      EXPECT_TRUE(WaitUntil(
          [&] { return Contains(ReadFile(dir / "server.out"), "] ERROR: " + failure + "\n"); },
          5000))
          << ReadFile(dir / "server.out");
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0);
    const std::string out = ReadFile(dir / "server.out");
    EXPECT_EQ(Contains(out, "] Служба запущена\n"), !quiet) << out;
    EXPECT_EQ(Contains(out, "] Диспетчерский модуль остановлен\n"), !quiet) << out;
    EXPECT_EQ(Contains(out, failure), !quiet) << out;
  }
}

// A server none of whose ports can be opened (another server holds them) ends instead of running
// with none, with the status a service manager does not restart; each port's line names the
// address, the port and the reason, and --quiet still shows the reasons on the standard error.
TEST(ListenersIntegrationTest, NoPortOpenEndsTheStartWithTheStatusOfARefusedStart) {
  ScratchDir dir;
  HeldPort disp, wifi;
  ASSERT_NE(disp.port, 0);
  ASSERT_NE(wifi.port, 0);
  WritePortsConfig(dir.path(), disp.port, wifi.port);
  ServerProcess server;
  server.SetRunArguments({"--quiet"});
  server.Start(dir.path());
  EXPECT_EQ(server.WaitExit(20000), kExitStartRefused) << ReadFile(dir / "server.out");

  const auto lines = JournalLines(dir.path());
  const std::string dispFailure = FindHeldPortLine(dir.path(), "Диспетчерский модуль", disp.port);
  const std::string wifiFailure = FindHeldPortLine(dir.path(), "Модуль WiFi", wifi.port);
  EXPECT_FALSE(dispFailure.empty()) << ::testing::PrintToString(lines);
  EXPECT_FALSE(wifiFailure.empty()) << ::testing::PrintToString(lines);
  // The refusal comes after both ports' lines.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Не удалось открыть ни один порт. Служба не запущена");

  const std::string out = ReadFile(dir / "server.out");
  for (const uint16_t port : {disp.port, wifi.port}) {
    EXPECT_TRUE(Contains(out, "cannot bind 0.0.0.0:" + std::to_string(port) + " (")) << out;
  }
  EXPECT_TRUE(Contains(out, "); not starting\n")) << out;
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Every message received so far, one per element.
  const std::vector<std::string>& Messages() {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) messages_.emplace_back(buf, n);
    return messages_;
  }
  bool Received(const std::string& part) {
    const auto& all = Messages();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& m) { return Contains(m, part); });
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
};

// Under systemd the standard error is the system journal's stream, which reads a syslog priority
// in front of each line and stamps the time itself, and the state line goes to the notification
// socket as it changes.
TEST(ListenersIntegrationTest, UnderSystemdLinesCarryTheirPriorityAndTheStateIsReported) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER("systemd is the Linux service manager");
  ScratchDir dir;
  HeldPort held;
  ASSERT_NE(held.port, 0);
  const uint16_t wifiPort = FreeTcpPort();
  WritePortsConfig(dir.path(), held.port, wifiPort);
  // The stream systemd names is the file the server's standard error goes to: the same inode,
  // which opening it again with O_TRUNC keeps.
  WriteFile(dir / "server.out", "");
  struct stat st {};
  ASSERT_EQ(stat((dir / "server.out").c_str(), &st), 0);
  NotifySocket notify(dir / "notify");
  ASSERT_TRUE(notify.bound());
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
  ServerProcess server;
  server.Start(dir.path());
  unsetenv("JOURNAL_STREAM");
  unsetenv("NOTIFY_SOCKET");

  const std::string ports = "dispatcher port " + std::to_string(held.port) +
                            " not listening, WiFi port " + std::to_string(wifiPort) +
                            " listening; ";
  ASSERT_TRUE(WaitUntil([&] { return notify.Received("READY=1"); }, 10000))
      << ReadFile(dir / "server.out");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return notify.Received("STATUS=" + ports +
                               "0 devices, 0 dispatcher passwords; 0 connections open "
                               "(0 dispatcher, 0 WiFi)");
      },
      10000))
      << ::testing::PrintToString(notify.Messages());
  {
    LoopbackClient wifiClient(wifiPort, 5000);
    ASSERT_TRUE(wifiClient.connected());
    EXPECT_TRUE(WaitUntil(
        [&] { return notify.Received("; 1 connections open (0 dispatcher, 1 WiFi)"); }, 10000))
        << ::testing::PrintToString(notify.Messages());
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(10000), 0);
  const std::string out = ReadFile(dir / "server.out");
  EXPECT_TRUE(Contains(out, "<5>Служба запущена\n")) << out;
  EXPECT_TRUE(Contains(out, "<3>" + HeldPortLine("Диспетчерский модуль", held.port) + "\n")) << out;
  EXPECT_FALSE(Contains(out, "] Служба запущена")) << "no time stamp: the journal adds its own";
}

}  // namespace
}  // namespace orbitrace::test
