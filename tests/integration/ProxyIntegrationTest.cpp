#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "DispTestSupport.h"
#include "ProxyBytes.h"
#include "TestSupport.h"
#include "WiFiTestSupport.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace orbitrace::test {
namespace {

// The server with its two ports behind a (pretended) load balancer speaking the PROXY protocol.
class ProxyIntegrationTest : public ::testing::Test {
 protected:
  void Start(bool proxyProtocol, const std::string& proxyFrom) {
    dispPort = FreeTcpPort();
    wifiPort = FreeTcpPort();
    WriteFile(dir / "OrbitraceServer.ini",
              "[COMMON]\r\nDispatcherPort=" + std::to_string(dispPort) + "\r\nWiFiPort=" +
                  std::to_string(wifiPort) + "\r\nProxyProtocol=" + (proxyProtocol ? "1" : "0") +
                  "\r\nProxyFrom=" + proxyFrom + "\r\n[LOG]\r\nLogLevel=1\r\n");
    ASSERT_TRUE(server.StartAnswering(dir.path())) << ReadFile(dir / "server.out");
  }
  void TearDown() override {
    if (server.pid() <= 0) return;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
  }
  bool LogShows(const char* channel, const std::string& text) {
    return WaitUntil(
        [&] { return ChannelLog(dir.path(), channel).find(text) != std::string::npos; }, 5000);
  }
  // A dispatcher device folder with its password and one stand-by file.
  void DispatcherDevice(uint32_t serial, const std::string& password, const std::string& data) {
    char name[64];
    std::snprintf(name, sizeof name, "Data/%07u", serial);
    ForceDirectories(dir / name);
    WriteFile(dir / name + "/password.txt", password);
    std::snprintf(name, sizeof name, "Data/%07u/%07u-100301.sbin", serial, serial);
    WriteFile(dir / name, data);
  }
  std::string WeekFile(uint32_t serial) const {
    const LocalDateTime now = SystemClock::Instance().Now();
    const Date monday = MondayOf(Date{now.year, now.month, now.day});
    char name[64];
    std::snprintf(name, sizeof name, "Data/%07u/%07u-%02d%02d%02d.sbin", serial, serial,
                  monday.year % 100, monday.month, monday.day);
    return dir / name;
  }

  ScratchDir dir;
  ServerProcess server;
  uint16_t dispPort = 0;
  uint16_t wifiPort = 0;
};

// A TCP connection to 127.0.0.1:port from the source address 127.0.0.2; closed when it dies.
class ClientFrom127002 {
 public:
  explicit ClientFrom127002(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000002);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ClientFrom127002() { close(fd_); }
  bool connected() const { return connected_; }
  uint16_t localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes (or 5 s pass).
  std::string ReadAll() {
    std::string all;
    char buf[256];
    while (WaitSocketReadable(fd_, 5000) == 1) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

const std::string kV6Client("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x05", 16);

// A WiFi device uploads behind a version 1 header, dispatchers ask behind version 2 and
// version 1 headers sent together with their requests; each is announced as the header names it.
// Needs the device list, built during the start.
TEST_F(ProxyIntegrationTest, ProxiedClientsAreServedAndAnnouncedWithTheCarriedAddress) {
  constexpr uint32_t kDevice = 1234567;
  ForceDirectories(dir / "DBF");
  WriteFile(dir / "DBF/devices.atg", std::to_string(kDevice) + ": PASSWORD=secret12;\r\n");
  DispatcherDevice(123, "secret", std::string(100, 'a'));
  Start(true, "10.0.0.0/8, 127.0.0.1");

  {
    LoopbackClient dispatcher(dispPort, 5000);
    ASSERT_TRUE(dispatcher.connected());
    ASSERT_TRUE(dispatcher.Send(ProxyV2(0x21, 0x21, ProxyV2Tcp6(kV6Client, 40002)) +
                                Request(2, {DataElement(123, Pw("secret  "), "??????", 0)})));
    const DataAnswer answer = ParseDataAnswer(dispatcher.ReadAll());
    EXPECT_EQ(answer.bytes, std::string(100, 'a'));
  }
  {
    LoopbackClient dispatcher(dispPort, 5000);
    ASSERT_TRUE(dispatcher.Send("PROXY TCP4 192.0.2.44 127.0.0.1 40003 2226\r\n" +
                                Request(192, {LastPosElement(123, Pw("secret  "))})));
    EXPECT_EQ(dispatcher.ReadAll(), U32(8) + U32(0));  // the device is not in the device list
  }
  EXPECT_TRUE(LogShows("DispLog", "Клиент [2001:db8::5]:40002 подключен"));
  EXPECT_TRUE(LogShows("DispLog", "Клиент 192.0.2.44:40003 подключен"));
  EXPECT_TRUE(LogShows("DispLog", "Прибор 123 отправлено 100 б."));

  LoopbackClient device(wifiPort, 5000);
  ASSERT_TRUE(device.connected());
  ASSERT_TRUE(device.Send("PROXY TCP4 198.51.100.7 127.0.0.1 40001 2224\r\n"));
  const WiFiMessage identify = Msg(64, kDevice);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return device.Send(identify.Bytes()) &&
               device.Read(35) == Frame(identify, "DEVICE_ACCEPT", false);
      },
      20000));
  const WiFiMessage upload = Msg(4, kDevice, Records(3, 16));
  ASSERT_TRUE(device.Send(upload.Bytes()));
  EXPECT_EQ(device.Read(33), Frame(upload, "DATA_ACCEPT", true));
  EXPECT_EQ(ReadFile(WeekFile(kDevice)), Records(3, 16));
  EXPECT_TRUE(LogShows("WiFiLog", "Прибор:      0\tКлиент 198.51.100.7:40001 подключен"));
  // The socket's own peer is not announced.
  EXPECT_EQ(ChannelLog(dir.path(), "WiFiLog").find("Клиент 127.0.0.1"), std::string::npos);
}

// No header, a bad one, none in time, or the right header from an address outside ProxyFrom:
// the client is closed without a byte, one line in the port's log says why, and nothing else
// happens (the device never gets a folder).
TEST_F(ProxyIntegrationTest, ClientsWithoutAValidHeaderOrFromElsewhereAreClosedAndLogged) {
  Start(true, "127.0.0.1");
  LoopbackClient silent(dispPort, 5000);
  ASSERT_TRUE(silent.connected());
  const std::string identify = Msg(64, 7654321).Bytes();

  LoopbackClient bare(wifiPort, 5000);
  ASSERT_TRUE(bare.Send(identify));
  EXPECT_EQ(bare.ReadAll(), "");
  EXPECT_TRUE(LogShows("WiFiLog", "Клиент 127.0.0.1:" + std::to_string(bare.localPort()) +
                                      " отклонен: нет заголовка PROXY"));

  LoopbackClient oversized(dispPort, 5000);
  ASSERT_TRUE(oversized.Send(ProxyV2(0x21, 0x11, ProxyV2Tcp4(10, 0, 0, 1, 1), 600) +
                             Request(192, {LastPosElement(1, Pw("x"))})));
  EXPECT_EQ(oversized.ReadAll(), "");
  EXPECT_TRUE(LogShows("DispLog", "Клиент 127.0.0.1:" + std::to_string(oversized.localPort()) +
                                      " отклонен: слишком длинный заголовок PROXY"));

  ClientFrom127002 elsewhere(wifiPort);
  ASSERT_TRUE(elsewhere.connected());
  ASSERT_TRUE(elsewhere.Send("PROXY TCP4 10.1.1.1 127.0.0.1 1000 2224\r\n" + identify));
  EXPECT_EQ(elsewhere.ReadAll(), "");
  EXPECT_TRUE(LogShows("WiFiLog", "Клиент 127.0.0.2:" + std::to_string(elsewhere.localPort()) +
                                      " отклонен: адрес не из ProxyFrom"));

  const std::string silentLine = "Клиент 127.0.0.1:" + std::to_string(silent.localPort()) +
                                 " отклонен: заголовок PROXY не получен за 5000 мс";
  EXPECT_TRUE(silent.ClosedByPeer(8000));
  EXPECT_TRUE(LogShows("DispLog", silentLine));

  EXPECT_FALSE(DirectoryExists(dir / "Data/7654321"));
  const std::string metrics = RunServerCommand("status --metrics").out;
  EXPECT_NE(metrics.find("orbitrace_connections_proxy_refused_total{port=\"wifi\"} 2\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("orbitrace_connections_proxy_refused_total{port=\"dispatcher\"} 2\n"),
            std::string::npos)
      << metrics;
  // Each channel log holds its module's start line and one line per refused client.
  for (const char* channel : {"WiFiLog", "DispLog"}) {
    const std::string log = ChannelLog(dir.path(), channel);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  }
}

// Without ProxyProtocol no header is expected and ProxyFrom does not matter.
TEST_F(ProxyIntegrationTest, WithoutProxyProtocolClientsAreServedAsAlways) {
  Start(false, "10.9.9.9");
  ClientFrom127002 dispatcher(dispPort);
  ASSERT_TRUE(dispatcher.connected());
  ASSERT_TRUE(dispatcher.Send(Request(192, {LastPosElement(123, Pw("secret  "))})));
  EXPECT_EQ(dispatcher.ReadAll(), U32(8) + U32(0));
  EXPECT_TRUE(LogShows(
      "DispLog", "Клиент 127.0.0.2:" + std::to_string(dispatcher.localPort()) + " подключен"));
  EXPECT_EQ(ChannelLog(dir.path(), "DispLog").find("отклонен"), std::string::npos);
}

}  // namespace
}  // namespace orbitrace::test
