// Password guessing against the real server with its default penalties: attackers on both ports,
// from one client address and from hundreds, try to find a device's password while the device
// itself keeps uploading from its own address.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace orbitrace::test {
namespace {

constexpr uint32_t kDevice = 4150000;
constexpr char kPassword[] = "73920581";  // eight digits, as the attackers guess
constexpr char kDeviceSource[] = "10.99.0.1";
constexpr char kProbeSource[] = "10.98.0.1";
// The penalty settings' defaults: failures a source and a device are allowed before they are
// slowed and refused, and the first delay of a slowed source.
constexpr uint64_t kSourceFailures = 10;
constexpr uint64_t kDeviceFailures = 10;
constexpr double kFirstDelayS = 2;
constexpr double kAttackS = 4;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The value of the series `series` (name and labels as the text shows them) in the metrics text.
std::optional<double> Metric(const std::string& metrics, const std::string& series) {
  const size_t at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(metrics.substr(at + series.size() + 2));
}

// The most password checks an attack may have had made (and failed), generously: a source is
// allowed kSourceFailures failures, then one check per delay, the delays starting at 2 s and
// growing, so at most one more per 2 s of the attack; a device takes kDeviceFailures failures
// from addresses that never gave its password, then refuses them all unchecked. On top: the
// checks already under way when a penalty began (one per connection) and the free allowance
// once more, for a check counted a moment late.
uint64_t CheckedBound(uint64_t sources, double seconds, uint64_t connections) {
  const uint64_t perSource =
      kSourceFailures + 1 + static_cast<uint64_t>(std::ceil(seconds / kFirstDelayS));
  return std::min(sources * perSource, kDeviceFailures + 1) + connections + kSourceFailures;
}

class GuessingIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispPort = FreeTcpPort();
    wifiPort = FreeTcpPort();
    ForceDirectories(dir / "DBF");
    ASSERT_EQ(Sim("devices --first-serial " + std::to_string(kDevice) + " --count 1 --password " +
                  kPassword + " --write-atg " + (dir / "DBF/device.atg"))
                  .status,
              0);
    // Every connection starts with a PROXY header from 127.0.0.1, as from a load balancer; the
    // penalties are the defaults.
    WriteFile(dir / "OrbitraceServer.ini",
              "[COMMON]\r\nDispatcherPort=" + std::to_string(dispPort) +
                  "\r\nWiFiPort=" + std::to_string(wifiPort) +
                  "\r\nProxyProtocol=1\r\nProxyFrom=127.0.0.1\r\n[LOG]\r\nLogLevel=3\r\n");
    ASSERT_TRUE(server.StartAnswering(dir.path())) << ReadFile(dir / "server.out");
    ASSERT_TRUE(WaitUntil([&] { return DeviceListInPlace(dir.path()); }, 30000))
        << ReadFile(dir / "server.out");
    // The device's first contact stores its password; then it has a last position, which the
    // dispatcher answers only with the right password.
    const CommandResult first = Sim(Device("--messages 2"));
    ASSERT_EQ(first.status, 0) << first.out << ReadFile(dir / "sim.err");
    ASSERT_EQ(Sim("devices --first-serial " + std::to_string(kDevice) +
                  " --count 1 --password x --write-positions " + (dir / "Data"))
                  .status,
              0);
  }
  void TearDown() override {
    if (server.pid() <= 0) return;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
  }

  CommandResult Sim(const std::string& args) {
    return RunCommand(std::string(ORBITRACE_SIM_PATH) + " " + args + " 2>>" + (dir / "sim.err") +
                      " </dev/null");
  }
  // The real device's upload run from its own address, verified against the data folder.
  std::string Device(const std::string& rest) const {
    return "devices --server 127.0.0.1:" + std::to_string(wifiPort) + " --first-serial " +
           std::to_string(kDevice) + " --count 1 --password " + kPassword + " --proxy-source " +
           kDeviceSource + " --json --no-progress --verify " + (dir / "Data") + " " + rest;
  }
  // An attacker's run against the device.
  std::string Guess(bool wifi, const std::string& rest) const {
    return "guess --server 127.0.0.1:" + std::to_string(wifi ? wifiPort : dispPort) + " --target " +
           (wifi ? "wifi" : "dispatcher") + " --serial " + std::to_string(kDevice) +
           " --json --no-progress " + rest;
  }
  double Failures(const char* port) {
    const std::string metrics = RunServerCommand("status --metrics").out;
    return Metric(metrics, "orbitrace_password_failures_total{port=\"" + std::string(port) + "\"}")
        .value_or(-1);
  }

  ScratchDir dir;
  ServerProcess server;
  uint16_t dispPort = 0;
  uint16_t wifiPort = 0;
};

TEST_F(GuessingIntegrationTest, NoAttackFindsThePasswordAndTheDeviceKeepsUploading) {
  // The probes show that the attacker would see a right guess: put first, it is revealed on
  // both ports (from an address of its own, which thereby knows the password).
  for (const bool wifi : {true, false}) {
    const CommandResult probe = Sim(Guess(wifi, std::string("--hide ") + kPassword +
                                                    " --at 1 --max-guesses 1 --sources 1 "
                                                    "--first-source " +
                                                    kProbeSource + " --duration 20"));
    EXPECT_EQ(probe.status, 1) << probe.out;
    EXPECT_NE(probe.out.find("\"revealed\":true"), std::string::npos) << probe.out;
  }

  struct Attack {
    const char* name;
    bool wifi;
    std::string options;
    uint64_t sources, connections;
  };
  const Attack attacks[] = {
      {"dispatcher, one address, requests of 1000", false, "--elements 1000 --sources 1", 1, 1},
      {"dispatcher, 250 addresses, requests of 10", false,
       "--elements 10 --sources 250 --connections 8", 250, 8},
      {"WiFi, one address, one connection", true, "--sources 1", 1, 1},
      {"WiFi, one address, 32 connections", true, "--sources 1 --connections 32", 1, 32},
      {"WiFi, 250 addresses, a connection per guess", true,
       "--sources 250 --connections 16 --guesses-per-connection 1", 250, 16},
  };
  uint32_t round = 0;
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    const char* port = a.wifi ? "wifi" : "dispatcher";
    const double before = Failures(port);
    // The device uploads from its own address all through the attack; every block must be
    // acknowledged and stored once.
    ServerProcess device;
    const std::string deviceOut = dir / ("device" + std::to_string(round) + ".out");
    std::vector<std::string> argv =
        Words(Device("--interval 20 --reply-timeout 20000 --duration " + std::to_string(kAttackS)));
    argv.insert(argv.begin(), ORBITRACE_SIM_PATH);
    device.StartProgram(argv, deviceOut);
    // Each attack guesses ten million numbers of its own (more than it gets through), the right
    // password put in as the 40th.
    const CommandResult attack =
        Sim(Guess(a.wifi, a.options + " --first-guess " + std::to_string(++round * 10000000) +
                              " --max-guesses 10000000 --hide " + kPassword +
                              " --at 40 --duration " + std::to_string(kAttackS)));
    const double after = Failures(port);
    EXPECT_EQ(attack.status, 0) << attack.out << ReadFile(dir / "sim.err");
    EXPECT_NE(attack.out.find("\"revealed\":false"), std::string::npos) << attack.out;

    EXPECT_EQ(device.WaitExit(60000), 0) << ReadFile(deviceOut);
    EXPECT_GT(JsonNumber(ReadFile(deviceOut), "acks"), 0) << ReadFile(deviceOut);

    // The checks the server made and refused, against what the penalties allow.
    ASSERT_GE(before, 0) << "no orbitrace_password_failures_total{port=\"" << port << "\"}";
    const double seconds = std::max(JsonNumber(attack.out, "elapsed_s"), kAttackS);
    EXPECT_LE(after - before, static_cast<double>(CheckedBound(a.sources, seconds, a.connections)))
        << attack.out;

    // The device is under its penalty, and the control socket lists it.
    const CommandResult listed = RunServerCommand("penalties");
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("device " + std::to_string(kDevice) + ": "), std::string::npos)
        << listed.out << attack.out << RunServerCommand("status --metrics").out;
    // The next attack meets no penalty left over from this one.
    const CommandResult lifted = RunServerCommand("penalties --lift all");
    EXPECT_EQ(lifted.status, 0) << lifted.out;
  }
  // The journal was told, once a minute at most for each kind of line.
  const std::string closed =
      "Подбор пароля: прибор " + std::to_string(kDevice) + " закрыт для проверок с новых адресов";
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> lines = JournalLines(dir.path());
        // Followed by the count when several came within the minute.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(closed, 0) == 0; });
      },
      15000));
}

}  // namespace
}  // namespace orbitrace::test
