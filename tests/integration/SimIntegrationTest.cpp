#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "TestSupport.h"
#include "WiFiTestSupport.h"
#include "platform/Clock.h"
#include "wire/DeviceNames.h"

namespace orbitrace::test {
namespace {

constexpr uint32_t kFirst = 91000;  // commands 1 and 6 carry a checksum trailer from here on
constexpr char kSimPassword[] = "pw";

using SimResult = CommandResult;

class SimIntegrationTest : public ::testing::Test {
 protected:
  // Runs orbitrace-sim with `args`; its exit status and standard output.
  SimResult Sim(const std::string& args) {
    return RunCommand(std::string(ORBITRACE_SIM_PATH) + " " + args + " 2>>" + (dir / "sim.err") +
                      " </dev/null");
  }
  std::string Devices(uint32_t first, const std::string& rest) {
    return "devices --server 127.0.0.1:" + std::to_string(wifiPort) + " --first-serial " +
           std::to_string(first) + " --password " + kSimPassword + " " + rest;
  }
  // Starts the server with the device list the simulator writes, and waits until the server
  // serves the devices.
  void StartServing(uint32_t count, uint32_t idle) {
    wifiPort = FreeTcpPort();
    WritePortsConfig(dir.path(), FreeTcpPort(), wifiPort, 1);
    ForceDirectories(dir / "DBF");
    ASSERT_EQ(
        Sim(Devices(kFirst, "--count " + std::to_string(count) + " --idle " + std::to_string(idle) +
                                " --write-atg " + (dir / "DBF/sim.atg")))
            .status,
        0)
        << ReadFile(dir / "sim.err");
    server.Start(dir.path());
    LoopbackClient device(wifiPort, 10000);
    ASSERT_TRUE(device.connected()) << ReadFile(dir / "server.out");
    // The last serial listed: the idle connections' last one.
    WiFiMessage identify = Msg(64, kFirst + count + idle - 1);
    identify.password = kSimPassword;
    ASSERT_TRUE(WaitUntil(
        [&] {
          return device.Send(identify.Bytes()) &&
                 device.Read(35) == Frame(identify, "DEVICE_ACCEPT", false);
        },
        20000));
  }
  std::string WeekFile(uint32_t serial, const char* ext) const {
    return DeviceFilePath(dir / "Data", serial, MondayOf(SystemClock::Instance().Now()), ext);
  }
  void TearDown() override {
    if (server.pid() <= 0) return;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
  }

  ScratchDir dir;
  ServerProcess server;
  uint16_t wifiPort = 0;
};

// Devices upload with each of the record commands, reconnecting on the way, while idle
// connections wait; every block and every idle connection's final block is acknowledged and
// every record is found once in its week file.
TEST_F(SimIntegrationTest, EveryAcknowledgedRecordIsStoredOnce) {
  StartServing(3, 2);
  struct Case {
    int command;
    const char* ext;
    size_t recordSize;
  };
  size_t sbinBytes = 0;
  for (const Case c : {Case{4, "sbin", 16}, Case{6, "sbin", 16}, Case{1, "bin", 12}}) {
    SCOPED_TRACE(testing::Message() << "command " << c.command);
    const std::string ready = dir / ("ready" + std::to_string(c.command));
    const SimResult r = Sim(Devices(
        kFirst,
        "--count 3 --messages 4 --records 5 --reconnect-every 3 --idle 2 "
        "--json --no-progress --command " +
            std::to_string(c.command) + " --ready-file " + ready + " --verify " + (dir / "Data")));
    EXPECT_EQ(r.status, 0) << r.out << ReadFile(dir / "sim.err");
    EXPECT_NE(
        r.out.find(
            "{\"result\":\"passed\",\"messages\":12,\"acks\":12,\"rejects\":{},\"errors\":{},"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"idle\":{\"held\":2,\"acked_after\":2}"), std::string::npos) << r.out;
    // 12 blocks and the 2 idle ones, 5 records each.
    EXPECT_NE(r.out.find("\"verify\":{\"checked\":70,\"missing\":0,\"doubled\":0}}\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(FileExists(ready));
    // The server kept exactly the records: 4 blocks of 5 for a device, no trailer.
    if (c.recordSize == 16) sbinBytes += 4 * 5 * 16;
    EXPECT_EQ(ReadFile(WeekFile(kFirst, c.ext)).size(), c.recordSize == 16 ? sbinBytes : 240u);
  }
  // Connections that trickle one byte a second beside a timed run: the server drops them and
  // goes on serving the devices.
  const SimResult slow = Sim(Devices(
      kFirst, "--count 3 --duration 2 --interval 20 --slow 2 --json --verify " + (dir / "Data")));
  EXPECT_EQ(slow.status, 0) << slow.out << ReadFile(dir / "sim.err");
  const std::string opened = "\"slow\":{\"opened\":";
  const size_t at = slow.out.find(opened);
  ASSERT_NE(at, std::string::npos) << slow.out;
  EXPECT_GE(std::stoul(slow.out.substr(at + opened.size())), 2u) << slow.out;
}

TEST_F(SimIntegrationTest, RefusedDevicesAndUsageErrorsSetTheExitCode) {
  StartServing(1, 0);
  // Not in the device list: refused at identification, nothing acknowledged.
  const SimResult refused = Sim(Devices(kFirst + 50, "--count 1 --messages 2 --json"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("\"messages\":2,\"acks\":0,\"rejects\":{\"DEVICE_REJECT\":3}"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(Sim(Devices(kFirst, "--count 1 --command 2")).status, 2);
  // Nobody listens: connection errors.
  const SimResult down = Sim("devices --server 127.0.0.1:" + std::to_string(FreeTcpPort()) +
                             " --first-serial 91000 --count 1 --password pw --json");
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.out.find("\"errors\":{\"connect\":3,\"gave_up\":1}"), std::string::npos)
      << down.out;
}

}  // namespace
}  // namespace orbitrace::test
