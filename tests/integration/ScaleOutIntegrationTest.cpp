// Two servers on one data folder behind HAProxy in TCP mode: devices that reconnect through the
// balancer land on both servers in turn, and every acknowledged record is stored exactly once;
// a dispatcher gets the same answers through the balancer as from either server.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <string>

#include "TestSupport.h"
#include "platform/FileSystem.h"

namespace orbitrace::test {
namespace {

constexpr uint32_t kFirstSerial = 95000;
constexpr uint32_t kDevices = 200;
constexpr char kPassword[] = "pw";

bool HaveHaproxy() {
  return RunCommand("command -v haproxy >/dev/null 2>&1 && echo yes").out == "yes\n";
}

struct Instance {
  ScratchDir dir;
  ServerProcess server;
  uint16_t wifiPort = 0;
  uint16_t dispPort = 0;
};

class ScaleOutIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBITRACE_SKIP_FOR_WINDOWS_SERVER("the balancer and the shared folder are a Linux setup");
    if (!HaveHaproxy())
      GTEST_SKIP() << "haproxy is not installed (scripts/install-deps.sh --tests)";
    frontWifi = FreeTcpPort();
    frontDisp = FreeTcpPort();
    // One device list for both: the simulator writes it, each server reads its own copy.
    ASSERT_EQ(Sim("--count " + std::to_string(kDevices) + " --write-atg " + (work / "sim.atg"),
                  "127.0.0.1:1")
                  .status,
              0)
        << ReadFile(work / "sim.err");
    const std::string atg = ReadFile(work / "sim.atg");
    for (size_t i = 0; i < instances.size(); ++i) {
      Instance& in = instances[i];
      in.wifiPort = FreeTcpPort();
      in.dispPort = FreeTcpPort();
      ForceDirectories(in.dir / "DBF");
      WriteFile(in.dir / "DBF/sim.atg", atg);
      WriteFile(in.dir / "OrbitraceServer.ini",
                "[COMMON]\r\nDataFolder=" + shared.path() + "\r\nDispatcherPort=" +
                    std::to_string(in.dispPort) + "\r\nWiFiPort=" + std::to_string(in.wifiPort) +
                    "\r\nProxyProtocol=1\r\nProxyFrom=127.0.0.1\r\n[LOG]\r\nLogLevel=1\r\n");
      in.server.SetIpcSuffix(std::string(1, static_cast<char>('a' + i)) + "-");
      in.server.Start(in.dir.path());
    }
    // Each server builds its device list during its start.
    for (Instance& in : instances) {
      ASSERT_TRUE(WaitUntil([&] { return FileExists(in.dir / "Devices.txt"); }, 20000))
          << ReadFile(in.dir / "server.out");
    }
    WriteFile(work / "haproxy.cfg", HaproxyConfig());
    haproxy.StartProgram({"haproxy", "-db", "-f", work / "haproxy.cfg"}, work / "haproxy.out");
    ASSERT_TRUE(WaitUntil([&] { return LoopbackClient(frontDisp).connected(); }, 10000))
        << ReadFile(work / "haproxy.out");
  }

  void TearDown() override {
    if (haproxy.pid() > 0) {
      haproxy.Signal(SIGTERM);
      haproxy.WaitExit(10000);
    }
    for (Instance& in : instances) {
      if (in.server.pid() <= 0) continue;
      in.server.Signal(SIGTERM);
      EXPECT_EQ(in.server.WaitExit(10000), 0) << ReadFile(in.dir / "server.out");
    }
  }

  // TCP mode, each connection to the next server in turn, the client's address handed on in a
  // PROXY protocol version 2 header; a plain TCP health check.
  std::string HaproxyConfig() const {
    std::string c =
        "global\n  maxconn 2000\n"
        "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
        "  timeout server 60s\n";
    const auto pair = [&](const char* name, uint16_t front, uint16_t Instance::*port) {
      c += std::string("frontend ") + name + "\n  bind 127.0.0.1:" + std::to_string(front) +
           "\n  default_backend " + name + "_servers\n";
      c += std::string("backend ") + name + "_servers\n  balance roundrobin\n";
      for (size_t i = 0; i < instances.size(); ++i) {
        c += "  server s" + std::to_string(i) + " 127.0.0.1:" + std::to_string(instances[i].*port) +
             " send-proxy-v2 check inter 1s\n";
      }
    };
    pair("wifi", frontWifi, &Instance::wifiPort);
    pair("disp", frontDisp, &Instance::dispPort);
    return c;
  }

  CommandResult Sim(const std::string& args, const std::string& server) {
    return RunCommand(std::string(ORBITRACE_SIM_PATH) + " devices --server " + server +
                      " --first-serial " + std::to_string(kFirstSerial) + " --password " +
                      kPassword + " " + args + " 2>>" + (work / "sim.err") + " </dev/null");
  }
  CommandResult Client(const std::string& args, uint16_t port) {
    return RunCommand(std::string(ORBITRACE_CLIENT_PATH) + " " + args + " --server 127.0.0.1:" +
                      std::to_string(port) + " 2>>" + (work / "client.err") + " </dev/null");
  }
  // The server's WiFi acknowledgements so far, from its counters.
  int64_t Acknowledgements(const Instance& in) {
    const CommandResult r = RunCommand("ORBITRACE_IPC_PREFIX=" + in.server.IpcPrefix() + " " +
                                       ServerCommand("status --metrics") + " 2>/dev/null");
    const std::string key = "orbitrace_wifi_acknowledgements_total ";
    const size_t at = r.out.find("\n" + key);
    return at == std::string::npos ? -1 : std::stoll(r.out.substr(at + 1 + key.size()));
  }

  ScratchDir work;
  ScratchDir shared;
  std::array<Instance, 2> instances;
  ServerProcess haproxy;
  uint16_t frontWifi = 0;
  uint16_t frontDisp = 0;
};

TEST_F(ScaleOutIntegrationTest, DevicesThroughTheBalancerAreStoredOnceAndReadAlike) {
  // Every device reconnects after each second block, so its blocks alternate between the
  // servers, which append to the same week files.
  const CommandResult upload =
      Sim("--count " + std::to_string(kDevices) +
              " --records 16 --messages 8 --reconnect-every 2 --retry-for 60 --json "
              "--no-progress --verify " +
              shared.path(),
          "127.0.0.1:" + std::to_string(frontWifi));
  const std::string why = upload.out + ReadFile(work / "sim.err");
  EXPECT_EQ(upload.status, 0) << why;
  const double acks = JsonNumber(upload.out, "acks");
  EXPECT_EQ(acks, kDevices * 8) << why;
  EXPECT_EQ(JsonNumber(upload.out, "checked"), kDevices * 8 * 16) << why;
  EXPECT_EQ(JsonNumber(upload.out, "missing"), 0) << why;
  EXPECT_EQ(JsonNumber(upload.out, "doubled"), 0) << why;
  // Both servers took part, and every acknowledgement came from one of them.
  const int64_t a = Acknowledgements(instances[0]);
  const int64_t b = Acknowledgements(instances[1]);
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  // (The servers count the acknowledgement of each connection's identification too: 4 per
  // device.)
  EXPECT_EQ(static_cast<double>(a + b), acks + kDevices * 4);
  std::printf(
      "[ figures  ] %u devices, %.0f blocks acknowledged (%lld by one server, %lld by the "
      "other), %.0f records verified, %.0f missing, %.0f doubled, %.0f acks/s\n",
      kDevices, acks, static_cast<long long>(a), static_cast<long long>(b),
      JsonNumber(upload.out, "checked"), JsonNumber(upload.out, "missing"),
      JsonNumber(upload.out, "doubled"), JsonNumber(upload.out, "acks_per_s"));

  // The dispatcher side: the same answers through the balancer as from each server.
  ASSERT_EQ(Sim("--count " + std::to_string(kDevices) + " --write-positions " + shared.path(),
                "127.0.0.1:1")
                .status,
            0);
  std::string devices;
  for (uint32_t s = kFirstSerial; s < kFirstSerial + 10; ++s) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on " " + a temporary string
    // in an optimised build.
    devices.append(" ").append(std::to_string(s)).append(":").append(kPassword);
  }
  const CommandResult through = Client("last-position --json" + devices, frontDisp);
  EXPECT_EQ(through.status, 0) << through.out << ReadFile(work / "client.err");
  EXPECT_NE(through.out.find(std::to_string(kFirstSerial + 9)), std::string::npos);
  for (const Instance& in : instances) {
    // Reached directly, a server that wants the balancer's header gets one from the client.
    EXPECT_EQ(Client("last-position --json --proxy-header" + devices, in.dispPort).out,
              through.out);
  }
  const std::string device = std::to_string(kFirstSerial + 7) + ":" + kPassword;
  const CommandResult viaFront = Client(
      "download " + device + " --kind sbin --no-state --no-progress --to " + (work / "front"),
      frontDisp);
  ASSERT_EQ(viaFront.status, 0) << viaFront.out << ReadFile(work / "client.err");
  const std::vector<DirEntry> files = ListDirectory(work / "front");
  ASSERT_FALSE(files.empty());
  for (size_t i = 0; i < instances.size(); ++i) {
    const std::string to = work / ("direct" + std::to_string(i));
    ASSERT_EQ(Client("download " + device +
                         " --kind sbin --no-state --no-progress --proxy-header --to " + to,
                     instances[i].dispPort)
                  .status,
              0);
    for (const DirEntry& f : files) {
      EXPECT_EQ(ReadFile(JoinPath(to, f.name)), ReadFile(JoinPath(work / "front", f.name)))
          << f.name;
    }
  }
}

}  // namespace
}  // namespace orbitrace::test
