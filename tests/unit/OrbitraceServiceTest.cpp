#include "service/OrbitraceService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "net/ControlChannel.h"
#include "platform/FileSystem.h"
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
    loop_ = new MainLoop;
    ServiceOptions options;
    options.programDir = dir_.path();
    options.ipcPrefix = prefix_;
    options.rescanTimerMs = 3600000;
    service_ = new OrbitraceService(*loop_, options);
    loopThread_ = std::thread([this] { loop_->Run(); });
    ASSERT_TRUE(WaitUntil([&] { return loop_->Running(); }, 5000));
    bool started = true;
    service_->ServiceStart(started);
  }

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

  ScratchDir dir_;
  // Not the prefix in this process's environment, so that a name taken from there shows.
  const std::string prefix_ = UniqueIpcPrefix() + "given-";
  uint16_t dispPort_ = 0;
  uint16_t wifiPort_ = 0;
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
  const std::vector<std::string> expected = {"Служба запущена", "Диспетчерский модуль запущен",
                                             "Диспетчерский модуль остановлен",
                                             "Диспетчерский модуль запущен"};
  EXPECT_EQ(JournalLines(dir_.path()), expected);

  // The new listener has bound the port again and hands clients to connection threads.
  LoopbackClient client(dispPort_, 5000);
  ASSERT_TRUE(client.connected());
  const std::string line = "Клиент 127.0.0.1:" + std::to_string(client.localPort()) + " подключен";
  EXPECT_TRUE(WaitUntil(
      [&] { return ChannelLog(dir_.path(), "DispLog").find(line) != std::string::npos; }, 5000))
      << ChannelLog(dir_.path(), "DispLog");
}

TEST_F(SupervisionConcurrencyTest, ExitCodeJournalLines) {
  const struct {
    const char* module;
    int8_t code;
    int32_t port;
    const char* line;
  } cases[] = {
      {kDispModuleName, 1, 2226, "Диспетчерский модуль: Не удалось создать сокет на адресе "},
      {kWiFiModuleName, 2, 2224, "Модуль WiFi: Не удалось создать сокет на порту 2224"},
      {kDispModuleName, 3, 2226, "Диспетчерский модуль: ошибка WinSock"},
      {kWiFiModuleName, 0, 2224, nullptr},  // no line for a normal end
  };
  std::vector<std::string> expected = {"Служба запущена"};
  for (const auto& c : cases) {
    service_->JournalExitCode(c.module, c.code, c.port);
    if (c.line) expected.push_back(c.line);
  }
  EXPECT_EQ(JournalLines(dir_.path()), expected);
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
