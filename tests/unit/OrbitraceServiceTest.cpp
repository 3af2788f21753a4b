#include "service/OrbitraceService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <thread>
#include <vector>

#include "RegistryFixtures.h"
#include "TestSupport.h"
#include "net/ControlChannel.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Socket.h"

namespace orbitrace::test {
namespace {

// A started service module with its main loop running on a thread of its own. The module, its
// loop and its log writer live until the process ends, as they do in the server (threads it
// started may still use them).
class SupervisionConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispPort_ = FreeTcpPort();
    wifiPort_ = FreeTcpPort();
    WritePortsConfig(dir_.path(), dispPort_, wifiPort_);
    PrepareProgramFolder();
    loop_ = new MainLoop;
    ServiceOptions options;
    options.programDir = dir_.path();
    options.ipcPrefix = prefix_;
    options.rescanTimerMs = rescanTimerMs_;
    service_ = new OrbitraceService(*loop_, options);
    loopThread_ = std::thread([this] { loop_->Run(); });
    ASSERT_TRUE(WaitUntil([&] { return loop_->Running(); }, 5000));
    bool started = true;
    service_->ServiceStart(started);
    startLines_ = JournalLines(dir_.path()).size();
  }

  // Operator files the start finds.
  virtual void PrepareProgramFolder() {}

  void TearDown() override {
    // The host's stop: the request loop ends, the workers are asked to stop, nothing restarts.
    std::thread serviceThread([this] { service_->ServiceExecute(); });
    service_->RequestStop();
    serviceThread.join();
    EXPECT_TRUE(service_->WaitWorkersEnded(10000));
    loop_->Quit();
    loopThread_.join();
  }

  size_t CountLine(const std::string& line) {
    const auto lines = JournalLines(dir_.path());
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The journal's lines after those of ServiceStart.
  std::vector<std::string> LinesSinceStart() {
    const auto lines = JournalLines(dir_.path());
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(startLines_, lines.size())),
            lines.end()};
  }

  ScratchDir dir_;
  // Not the prefix in this process's environment, so that a name taken from there shows.
  const std::string prefix_ = UniqueIpcPrefix() + "given-";
  uint16_t dispPort_ = 0;
  uint16_t wifiPort_ = 0;
  uint32_t rescanTimerMs_ = 3600000;
  size_t startLines_ = 0;
  MainLoop* loop_ = nullptr;
  OrbitraceService* service_ = nullptr;
  std::thread loopThread_;
};

TEST_F(SupervisionConcurrencyTest, ListenerEndingWithCodeZeroIsStartedAgainAndServes) {
  service_->StartDispModule();
  service_->StartDispModule();  // already running: nothing happens
  EXPECT_EQ(CountLine("Диспетчерский модуль запущен"), 1u);
  {
    LoopbackClient client(dispPort_, 5000);
    ASSERT_TRUE(client.connected());
  }

  // Ends the running listener with exit code 0 while the service runs.
  service_->StopDispModule();
  ASSERT_TRUE(WaitUntil([&] { return CountLine("Диспетчерский модуль запущен") == 2; }, 5000));
  const std::vector<std::string> expected = {"Диспетчерский модуль запущен",
                                             "Диспетчерский модуль остановлен",
                                             "Диспетчерский модуль запущен"};
  EXPECT_EQ(LinesSinceStart(), expected);

  // The new listener has bound the port again and hands clients to connection threads.
  LoopbackClient client(dispPort_, 5000);
  ASSERT_TRUE(client.connected());
  const std::string line = "Клиент 127.0.0.1:" + std::to_string(client.localPort()) + " подключен";
  EXPECT_TRUE(WaitUntil(
      [&] { return ChannelLog(dir_.path(), "DispLog").find(line) != std::string::npos; }, 5000))
      << ChannelLog(dir_.path(), "DispLog");
}

// The lines keep their old text in front and name the address, the port and the system's reason
// after it.
TEST_F(SupervisionConcurrencyTest, ExitCodeJournalLines) {
  const OsError reason = OsError::FromCode(ENOSPC);  // any reason the system gives a text
  const std::string text = " (" + reason.Text() + ")";
  const struct {
    const char* module;
    int8_t code;
    int32_t port;
    OsError reason;
    std::string line;
  } cases[] = {
      {kDispModuleName, 1, 2226, reason,
       "Диспетчерский модуль: Не удалось создать сокет на адресе 0.0.0.0:2226" + text},
      // A port setting beyond 16 bits binds its low 16 bits, and the line names those.
      {kWiFiModuleName, 1, 65536 + 2224, OsError(),
       "Модуль WiFi: Не удалось создать сокет на адресе 0.0.0.0:2224"},
      {kWiFiModuleName, 2, 2224, reason,
       "Модуль WiFi: Не удалось создать сокет на порту 2224" + text},
      {kDispModuleName, 3, 2226, OsError(), "Диспетчерский модуль: ошибка WinSock"},
      {kWiFiModuleName, 0, 2224, reason, ""},  // no line for a normal end
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    service_->JournalExitCode(c.module, c.code, c.port, c.reason);
    if (!c.line.empty()) expected.push_back(c.line);
  }
  ASSERT_FALSE(reason.Text().empty());
  EXPECT_EQ(LinesSinceStart(), expected);
}

// The device list, the dispatcher passwords and the replacements are in place when ServiceStart
// returns, before any port opens: no rescan interval has passed (it is an hour here at first).
// The start's build takes the rescan the folder monitor's start asks for, and a change made while
// running still waits for the rescan timer.
class FirstListsConcurrencyTest : public SupervisionConcurrencyTest {
 protected:
  void PrepareProgramFolder() override {
    WriteTree(dir_ / "DBF/list.atg", "1234567: PASSWORD=a;\r\n12345: PASSWORD=b;\r\n");
    WriteTree(dir_ / "DBF/sub/more.atg", "54321: PASSWORD=c;\r\n");
    WriteTree(dir_ / "Passwords/12345.psw", "abc");
    WriteFile(dir_ / "DevReplace.ini", "[REPLACE]\r\n12345=23456\r\n");
    rescanTimerMs_ = 500;
  }
};

TEST_F(FirstListsConcurrencyTest, ListsAreInPlaceWhenTheStartReturnsChangesWaitForTheRescan) {
  IDeviceRegistry& registry = service_->Registry();
  for (const uint32_t serial : {1234567u, 12345u, 54321u})
    EXPECT_TRUE(registry.IsDeviceServed(serial)) << serial;
  EXPECT_TRUE(registry.FindDispPassword(12345).has_value());
  EXPECT_EQ(registry.GetReplacement(12345), 23456u);

  const std::vector<std::string> start = JournalLines(dir_.path());
  ASSERT_FALSE(start.empty());
  EXPECT_TRUE(std::regex_match(
      start.back(), std::regex("Списки построены за [0-9]+ мс: приборов 3, паролей диспетчеров 1")))
      << start.back();
  EXPECT_EQ(CountLine("Обновление списка приборов."), 1u);

  // Past the rescan interval the start asked for nothing more; a new list file is picked up
  // by one rebuild once the interval after the change has passed.
  SleepMs(2 * rescanTimerMs_);
  WriteTree(dir_ / "DBF/new.atg", "7654321: PASSWORD=d;\r\n");
  ASSERT_TRUE(WaitUntil([&] { return registry.IsDeviceServed(7654321); }, 20000));
  EXPECT_TRUE(
      WaitUntil([&] { return CountLine("Обновление списка приборов завершено.") == 2; }, 5000));
  EXPECT_EQ(CountLine("Обновление списка приборов."), 2u);
}

// The named mutexes and the control socket carry the IPC prefix the service was handed.
TEST_F(SupervisionConcurrencyTest, IpcNamesCarryThePrefixTheServiceWasGiven) {
  for (size_t i = 0; i < kServiceMutexCount; ++i) {
    const std::string name = ServiceMutexName(static_cast<ServiceMutex>(i));
    EXPECT_TRUE(NamedMutexExists(prefix_ + name)) << name;
  }
  EXPECT_TRUE(NamedMutexExists(prefix_ + "OrbitraceServerDispLogMutex"));
  service_->StartControlPipe();
  // The control socket thread binds its name once it runs.
  Socket s;
  ASSERT_TRUE(WaitUntil(
      [&] {
        s = ConnectControlSocket(ControlSocketName(prefix_), 5000);
        return s.Valid();
      },
      5000));
  ASSERT_TRUE(s.SendMessage(kVersionRequest));
  ASSERT_EQ(s.WaitReadable(5000), PollResult::Ready);
  char buf[64];
  const long n = s.Receive(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0L))),
            FormatVersionAnswer(ORBITRACE_VERSION_MAJOR, ORBITRACE_VERSION_MINOR,
                                ORBITRACE_VERSION_RELEASE, ORBITRACE_VERSION_BUILD));
}

}  // namespace
}  // namespace orbitrace::test
