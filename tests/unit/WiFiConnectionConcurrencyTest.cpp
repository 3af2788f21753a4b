#include <algorithm>
#include "wifi/WiFiConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ConnectionThread.h"
#include "WiFiTestSupport.h"
#include "wifi/WiFiEpoDelivery.h"

namespace orbitrace {
namespace {

using test::ConnectionThread;
using test::Frame;
using test::LoopbackClient;
using test::Msg;
using test::Records;
using test::WaitUntil;
using test::WiFiMessage;
using test::WiFiWorld;

constexpr uint32_t kServed = 123456;

// The connection thread served on one end of a loopback TCP connection, the device on the other.
struct Connection {
  Connection() = default;
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;
  // The thread must have left Execute() before its object goes.
  ~Connection() {
    if (thread) {
      thread->Terminate();
      thread->WaitFor();
    }
  }
  std::unique_ptr<LoopbackClient> device;
  std::unique_ptr<ConnectionThread<WiFiConnection>> thread;
  bool Ended(int timeoutMs = 5000) const {
    return WaitUntil([&] { return thread->Finished(); }, timeoutMs);
  }
};

class WiFiConnectionConcurrencyTest : public ::testing::Test {
 protected:
  WiFiConnectionConcurrencyTest() {
    world.registry.served = {kServed};
    options.pollIntervalMs = 10;
    options.epoAckTimeoutMs = 2000;
    EXPECT_EQ(listener.OpenTcp(0), ListenResult::Ok);
  }
  Connection Connect() {
    Connection c;
    c.device = std::make_unique<LoopbackClient>(listener.LocalPort());
    EXPECT_TRUE(c.device->connected());
    c.thread = std::make_unique<ConnectionThread<WiFiConnection>>(
        listener.Accept(), world.writer, world.settings, world.context, options);
    c.thread->Resume();
    return c;
  }
  // The log without the per-chunk detail records.
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    for (const std::string& line : world.Log()) {
      if (line.rfind("DVL 0 Принят запрос ", 0) != 0) lines.push_back(line);
    }
    return lines;
  }

  WiFiWorld world;
  WiFiOptions options;
  ListeningSocket listener;
};

TEST_F(WiFiConnectionConcurrencyTest, DeviceIdentifiesUploadsResendsAndFinishes) {
  Connection c = Connect();
  const WiFiMessage identify = Msg(64, kServed);
  ASSERT_TRUE(c.device->Send(identify.Bytes()));
  EXPECT_EQ(c.device->Read(35), Frame(identify, "DEVICE_ACCEPT", false));
  const WiFiMessage upload = Msg(4, kServed, Records(2, 16));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.device->Send(upload.Bytes()));
    EXPECT_EQ(c.device->Read(33), Frame(upload, "DATA_ACCEPT", true));
  }
  ASSERT_TRUE(c.device->Send("FINISH\r\n"));
  EXPECT_TRUE(c.device->ClosedByPeer());
  ASSERT_TRUE(c.Ended());
  EXPECT_EQ(test::ReadFile(world.DevicePath(kServed, "0123456-240101.sbin")), Records(2, 16));
  EXPECT_TRUE(world.LogHas("DVL 0 Принят запрос 22 байт"));
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "INF 123456 Прием данных разрешен", "INF 123456 Принято 32 байт",
                       "INF 123456 Принято 0 байт", "DVL 0 DeviceConnRead return error",
                       "DVL 0 Term=0, Con=0", "INF 0 Соединение закрыто"}));
}

// Where week files are kept open between uploads, a device that falls silent for a poll
// interval keeps none, though its connection stays.
TEST_F(WiFiConnectionConcurrencyTest, ASilentConnectionKeepsNoFileOpen) {
  test::WriteFile(world.dir / "probe", "x");
  if (world.context.fileWatcher.Add(world.dir / "probe") == nullptr) {
    GTEST_SKIP() << "this system reports no renames: no file is kept";
  }
  world.context.keptFiles.Allow(world.context.fileWatcher, 4);
  options.pollIntervalMs = 500;
  Connection c = Connect();
  const WiFiMessage identify = Msg(64, kServed);
  ASSERT_TRUE(c.device->Send(identify.Bytes()));
  EXPECT_EQ(c.device->Read(35), Frame(identify, "DEVICE_ACCEPT", false));
  for (int i = 0; i < 2; ++i) {  // the second upload finds the file there, and keeps it
    const WiFiMessage upload = Msg(4, kServed, Records(1, 16, i));
    ASSERT_TRUE(c.device->Send(upload.Bytes()));
    EXPECT_EQ(c.device->Read(33), Frame(upload, "DATA_ACCEPT", true));
  }
  EXPECT_EQ(world.context.keptFiles.Kept(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return world.context.keptFiles.Kept() == 0; }, 5000));
  EXPECT_FALSE(c.thread->Finished());
}

// Each connection is held to the limit of its own last header: a command-1 header elsewhere
// neither shortens a silent connection's minute nor an uploading connection's hour, and a
// connection that has sent nothing yet is not kept for an hour.
TEST_F(WiFiConnectionConcurrencyTest, SilenceLongerThanItsOwnLimitEndsAConnection) {
  world.clock.tick = 1000;
  Connection shortLimit = Connect();
  Connection silent = Connect();
  Connection longLimit = Connect();
  // A command-1 header whose data never follows sets its connection's limit to 30 seconds, a
  // command-4 header to an hour.
  ASSERT_TRUE(shortLimit.device->Send(Msg(1, kServed, Records(2, 12)).Bytes().substr(0, 22)));
  ASSERT_TRUE(longLimit.device->Send(Msg(4, kServed, Records(2, 16)).Bytes().substr(0, 22)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> lines = world.Log();
        return std::count(lines.begin(), lines.end(), "DVL 0 Принят запрос 22 байт") == 2;
      },
      5000));
  world.clock.tick = 31000;
  EXPECT_TRUE(shortLimit.device->Quiet(100));  // exactly the limit is not yet too long
  EXPECT_FALSE(shortLimit.thread->Finished());
  world.clock.tick = 31001;
  EXPECT_TRUE(shortLimit.device->ClosedByPeer());
  ASSERT_TRUE(shortLimit.Ended());
  EXPECT_EQ(Log(), (std::vector<std::string>{"INF 0 Таймаут соединения", "DVL 0 Term=0, Con=0",
                                             "INF 0 Соединение закрыто"}));
  EXPECT_TRUE(silent.device->Quiet(100));
  world.clock.tick = 61001;
  EXPECT_TRUE(silent.device->ClosedByPeer());
  ASSERT_TRUE(silent.Ended());
  EXPECT_TRUE(longLimit.device->Quiet(100));
  EXPECT_FALSE(longLimit.thread->Finished());
}

TEST_F(WiFiConnectionConcurrencyTest, TerminateRequestAndPeerCloseEndTheLoop) {
  Connection terminated = Connect();
  terminated.thread->Terminate();
  EXPECT_TRUE(terminated.device->ClosedByPeer());
  ASSERT_TRUE(terminated.Ended());
  EXPECT_EQ(Log(), (std::vector<std::string>{"DVL 0 Term=1, Con=1", "INF 0 Соединение закрыто"}));

  Connection closed = Connect();
  closed.device.reset();
  ASSERT_TRUE(closed.Ended());
  EXPECT_EQ(Log(), (std::vector<std::string>{"DVL 0 Term=1, Con=1", "INF 0 Соединение закрыто",
                                             "DVL 0 Close on recv", "DVL 0 Term=0, Con=0",
                                             "INF 0 Соединение закрыто"}));
}

TEST_F(WiFiConnectionConcurrencyTest, RefusedDeviceIsAnsweredOnlyWhereItMayBe) {
  constexpr uint32_t kUnlisted = 654321;
  Connection c = Connect();
  ASSERT_TRUE(c.device->Send(Msg(7, kUnlisted).Bytes()));
  EXPECT_TRUE(c.device->Quiet(200));  // no answer, connection open
  const WiFiMessage identify = Msg(64, kUnlisted);
  ASSERT_TRUE(c.device->Send(identify.Bytes()));
  EXPECT_EQ(c.device->Read(35), Frame(identify, "DEVICE_REJECT", false));
  ASSERT_TRUE(c.device->Send(Msg(2, kUnlisted, "config").Bytes()));
  EXPECT_EQ(c.device->Read(1, 2000), "");
  EXPECT_TRUE(c.device->ClosedByPeer());
  ASSERT_TRUE(c.Ended());
  EXPECT_FALSE(FileExists(world.DevicePath(kUnlisted, "0654321-240101.log")));
}

TEST_F(WiFiConnectionConcurrencyTest, DataBufferThatCannotBeAllocatedClosesTheConnection) {
  options.allocate = [](size_t size) {
    return size > kWiFiReceiveBufferSize ? std::unique_ptr<char[]>()
                                         : std::make_unique<char[]>(size);
  };
  Connection c = Connect();
  WiFiMessage big = Msg(4, kServed);
  big.totalLength = kWiFiMaxMessage;
  ASSERT_TRUE(c.device->Send(big.Bytes()));
  EXPECT_TRUE(c.device->ClosedByPeer());
  ASSERT_TRUE(c.Ended());
  EXPECT_EQ(Log(), (std::vector<std::string>{"ERR 123456 Нет памяти для сообщения 3145706 байт",
                                             "DVL 0 DeviceConnRead return error",
                                             "DVL 0 Term=0, Con=0", "INF 0 Соединение закрыто"}));
}

TEST_F(WiFiConnectionConcurrencyTest, AssistedGpsFileIsFetchedOverTheSocket) {
  std::string content(kEpoFileSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  ForceDirectories(world.dir / "agpsdata");
  test::WriteFile(world.dir / "agpsdata/MTK7d.EPO", content);
  Connection c = Connect();
  const WiFiMessage request = Msg(7, kServed);
  ASSERT_TRUE(c.device->Send(request.Bytes()));
  std::string received;
  for (uint32_t offset = 0; offset < kEpoFileSize; offset += kEpoChunkSize) {
    const std::string head = c.device->Read(30);
    ASSERT_EQ(head.size(), 30u) << offset;
    const uint32_t length = GetU32(Bytes(head.data() + 26));
    ASSERT_EQ(GetU32(Bytes(head.data() + 22)), offset);
    received += c.device->Read(length);
    std::string ack = "EPOK";
    AppendU32(ack, offset);
    ASSERT_TRUE(c.device->Send(ack));
  }
  std::string end = "END";
  AppendU32(end, kEpoFileSize);
  EXPECT_EQ(c.device->Read(29), Frame(request, end, true));
  EXPECT_EQ(received, content);
  // The connection goes on after the transfer.
  const WiFiMessage identify = Msg(64, kServed);
  ASSERT_TRUE(c.device->Send(identify.Bytes()));
  EXPECT_EQ(c.device->Read(35), Frame(identify, "DEVICE_ACCEPT", false));
}

TEST_F(WiFiConnectionConcurrencyTest, ManyDevicesUploadAtOnce) {
  constexpr int kDevices = 8;
  constexpr uint32_t kMessages = 25;
  for (int d = 0; d < kDevices; ++d) world.registry.served.insert(200000 + d);
  std::vector<Connection> connections;
  for (int d = 0; d < kDevices; ++d) connections.push_back(Connect());
  std::vector<std::thread> devices;
  std::atomic<int> acknowledged{0};
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      LoopbackClient& device = *connections[d].device;
      for (uint32_t i = 0; i < kMessages; ++i) {
        const WiFiMessage m = Msg(6, 200000 + d, test::WithTrailer(Records(4, 16, i * 4)));
        if (!device.Send(m.Bytes())) return;
        if (device.Read(13) == "DATA ACCEPT\r\n") ++acknowledged;
      }
      device.Send("FINISH");
    });
  }
  for (std::thread& t : devices) t.join();
  EXPECT_EQ(acknowledged.load(), kDevices * static_cast<int>(kMessages));
  for (int d = 0; d < kDevices; ++d) {
    ASSERT_TRUE(connections[d].Ended());
    const uint32_t serial = 200000 + d;
    char name[32];
    std::snprintf(name, sizeof name, "%07u-240101.sbin", serial);
    EXPECT_TRUE(test::ReadFile(world.DevicePath(serial, name)) == Records(4 * kMessages, 16)) << d;
  }
}

}  // namespace
}  // namespace orbitrace
