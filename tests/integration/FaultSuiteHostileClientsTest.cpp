// The real server under two kinds of abuse: too few descriptors for its clients, and a crowd of
// hostile clients on both ports beside a device that keeps uploading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "WiFiTestSupport.h"
#include "net/Listener.h"
#include "platform/FileSystem.h"
#include "platform/Thread.h"
#include "wire/DispProtocol.h"
#include "wire/WiFiWire.h"

namespace orbitrace::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define ORBITRACE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBITRACE_TEST_ASAN 1
#endif
#endif
#ifndef ORBITRACE_TEST_ASAN
#define ORBITRACE_TEST_ASAN 0
#endif

constexpr uint32_t kFirst = 91000;
constexpr char kSimPassword[] = "pw";

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// CPU time (user and system, every thread) the process `pid` has used so far, in seconds.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last ')': state is field 3, utime and
  // stime are fields 14 and 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of the process `pid` in bytes (VmRSS).
uint64_t ResidentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

size_t OpenDescriptors(int pid) {
  return ListDirectory("/proc/" + std::to_string(pid) + "/fd").size();
}

std::string Mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Raises this process's soft descriptor limit to the hard one for the object's life (the server
// and the simulators it starts inherit it).
class OpenFileLimitRaised {
 public:
  OpenFileLimitRaised() {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit raised = old_;
    raised.rlim_cur = raised.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~OpenFileLimitRaised() { setrlimit(RLIMIT_NOFILE, &old_); }
  OpenFileLimitRaised(const OpenFileLimitRaised&) = delete;
  OpenFileLimitRaised& operator=(const OpenFileLimitRaised&) = delete;
  rlim_t hard() const { return old_.rlim_max; }

 private:
  rlimit old_{};
};

// Client connections held open by the test, closed when the object dies.
class HeldConnections {
 public:
  ~HeldConnections() { CloseAll(); }
  HeldConnections() = default;
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  // Connects to `port` and sends `bytes`; false when either failed.
  bool Open(uint16_t port, const std::string& bytes = "") {
    const LoopbackFd fd = ConnectLoopback(port);
    if (fd < 0) return false;
    fds_.push_back(fd);
    for (size_t sent = 0; sent < bytes.size();) {
      const long n = SendSome(fd, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // How many of the connections the server has neither closed nor answered.
  size_t StillWaiting() const {
    return static_cast<size_t>(std::count_if(
        fds_.begin(), fds_.end(), [](LoopbackFd fd) { return WaitSocketReadable(fd, 0) == 0; }));
  }
  size_t size() const { return fds_.size(); }
  void CloseAll() {
    for (const LoopbackFd fd : fds_) CloseSocket(fd);
    fds_.clear();
  }

 private:
  std::vector<LoopbackFd> fds_;
};

// orbitrace-sim run in the background with its output in files; killed if it still runs when
// the object dies.
class SimRun {
 public:
  SimRun(const std::string& args, const std::string& outFile) : out_(outFile) {
    const std::string command = "exec " + std::string(ORBITRACE_SIM_PATH) + " " + args;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SimRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  SimRun(const SimRun&) = delete;
  SimRun& operator=(const SimRun&) = delete;
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  // The exit status after waiting up to `timeoutMs`; -1 when it still runs.
  int Wait(int timeoutMs) {
    WaitUntil([&] { return !Running(); }, timeoutMs);
    return exit_;
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  std::string out_;
  int pid_ = -1;
  int exit_ = -1;
};

class FaultSuiteHostileClients : public ::testing::Test {
 protected:
  std::string Devices(uint16_t port, uint32_t first, const std::string& rest) const {
    return "devices --server 127.0.0.1:" + std::to_string(port) + " --first-serial " +
           std::to_string(first) + " --password " + kSimPassword + " --json --no-progress " + rest;
  }
  // Runs orbitrace-sim to its end (within the simulator's own time-outs); its exit status and
  // output.
  std::pair<int, std::string> Sim(const std::string& args, const std::string& name) {
    SimRun run(args, dir / (name + ".out"));
    const int status = run.Wait(180000);
    return {status, run.Output()};
  }
  // One device uploading `messages` blocks with a pause between them; fails unless every block
  // was acknowledged and stored once. The simulator's summary line.
  std::string GoodDevice(uint32_t messages, const std::string& name) {
    const auto [status, out] =
        Sim(Devices(wifiPort, kFirst,
                    "--count 1 --interval 50 --messages " + std::to_string(messages) +
                        " --verify " + (dir / "Data")),
            name);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  // Starts the server with the devices kFirst.. kFirst + listed - 1 in its device list and waits
  // until it serves the last of them.
  void StartServing(uint32_t listed, uint64_t openFileLimit = 0) {
    wifiPort = FreeTcpPort();
    dispPort = FreeTcpPort();
    // The crowds come from one address here, as they would from thousands: the cap on one
    // source's unauthenticated connections (tested on its own) would close most of them.
    WritePortsConfig(dir.path(), dispPort, wifiPort, 1, "UnauthenticatedConnections=0\r\n");
    ForceDirectories(dir / "DBF");
    const auto [status, out] =
        Sim(Devices(wifiPort, kFirst,
                    "--count " + std::to_string(listed) + " --write-atg " + (dir / "DBF/sim.atg")),
            "atg");
    ASSERT_EQ(status, 0) << out;
    server.LimitOpenFiles(openFileLimit);
    server.Start(dir.path());
    ASSERT_TRUE(
        WaitUntilServed(wifiPort, kFirst + listed - 1, kSimPassword, dir / "server.out", 20000));
  }
  // A last-position request without elements on a connection of its own: the server answers
  // with an empty list.
  bool DispatcherAnswers(int timeoutMs) {
    LoopbackClient client(dispPort);
    std::string request;
    AppendU32(request, kRequestHeaderSize);
    AppendU16(request, kReqLastPosition);
    AppendU32(request, 0);
    return client.Send(request) && client.Read(8, timeoutMs).size() == 8;
  }
  void TearDown() override {
    if (server.pid() <= 0) return;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
  }

  ScratchDir dir;
  ServerProcess server;
  uint16_t wifiPort = 0;
  uint16_t dispPort = 0;
};

// With 64 descriptors and 200 clients on its two ports the server takes what it can, turns the
// rest away without spinning on the failed accept, and serves as soon as descriptors are free.
TEST_F(FaultSuiteHostileClients, DescriptorExhaustionPausesAndRecovers) {
  constexpr uint64_t kLimit = 64;
  StartServing(1, kLimit);
  const int pid = server.pid();
  HeldConnections held;
  WiFiMessage identify = Msg(wcIdentify, kFirst);
  identify.password = kSimPassword;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(held.Open(wifiPort, identify.Bytes()));
    ASSERT_TRUE(held.Open(dispPort));
  }
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) + 1 >= kLimit; }, 10000))
      << "the server holds only " << OpenDescriptors(pid) << " descriptors";

  // A device and a dispatcher that come now are not served: the server has no descriptor left.
  LoopbackClient late(wifiPort);
  ASSERT_TRUE(late.connected());
  ASSERT_TRUE(late.Send(identify.Bytes()));
  EXPECT_EQ(late.Read(35, 1000), "");
  EXPECT_FALSE(DispatcherAnswers(1000));

  // While it waits for descriptors the server sleeps between attempts: over a second it uses a
  // small part of the CPU time that a thread retrying at once would (a whole second per core).
  const double cpuBefore = CpuSeconds(pid);
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double wall = SecondsSince(start);
  const double cpu = CpuSeconds(pid) - cpuBefore;
  std::printf("descriptor exhaustion: server CPU %.3f s over %.3f s\n", cpu, wall);
  EXPECT_LT(cpu, 0.1 * wall);

  // The clients leave; the next device and dispatcher are served.
  held.CloseAll();
  late.Close();
  const auto freed = SteadyClock::now();
  EXPECT_TRUE(DispatcherAnswers(10000));
  GoodDevice(5, "recovered");
  std::printf("descriptor exhaustion: served again %.3f s after the clients left\n",
              SecondsSince(freed));
}

// Hostile clients on both ports: 5,000 identified idle connections and 200 one-byte-a-second
// ones on the WiFi port, 1,000 silent connections and 200 one-byte-a-second ones on the
// dispatcher port, and 50 requests on each port whose header claims the longest length the
// framing allows and whose body stops one piece short. A device uploading meanwhile gets every
// block acknowledged, the server's memory stays within what the claims and connections can
// account for, and it comes back once they leave.
TEST_F(FaultSuiteHostileClients, HostileClientsOnBothPorts) {
#if ORBITRACE_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer's shadow memory and quarantine make the resident "
                  "memory bounds meaningless";
#endif
  constexpr uint32_t kIdle = 5000;
  constexpr uint32_t kSlow = 200;
  constexpr uint32_t kDispIdle = 1000;
  constexpr uint32_t kBig = 50;
  constexpr uint32_t kAttackSeconds = 8;
  OpenFileLimitRaised limit;
  // The server holds every connection; each simulator its own ones.
  constexpr rlim_t kNeeded = kIdle + kDispIdle + 2 * kSlow + 2 * kBig + 500;
  if (limit.hard() < kNeeded)
    GTEST_SKIP() << "the hard descriptor limit " << limit.hard() << " is below the " << kNeeded
                 << " this test needs (ulimit -Hn)";
  StartServing(1 + kIdle);
  const int pid = server.pid();

  const std::string before = GoodDevice(20, "before");
  const uint64_t rssBefore = ResidentBytes(pid);

  // Idle and slow clients of the WiFi port; its idle ones identify first (the ready file).
  const std::string ready = dir / "ready";
  SimRun wifiCrowd(
      Devices(wifiPort, kFirst + 1,
              "--count 0 --idle " + std::to_string(kIdle) + " --slow " + std::to_string(kSlow) +
                  " --duration " + std::to_string(kAttackSeconds) + " --ready-file " + ready),
      dir / "wifi-crowd.out");
  ASSERT_TRUE(WaitUntil([&] { return FileExists(ready) || !wifiCrowd.Running(); }, 120000));
  ASSERT_TRUE(FileExists(ready)) << wifiCrowd.Output();
  // The dispatcher port's slow clients send a device's bytes one by one: never a request.
  SimRun dispCrowd(Devices(dispPort, kFirst + 1,
                           "--count 0 --slow " + std::to_string(kSlow) + " --duration " +
                               std::to_string(kAttackSeconds)),
                   dir / "disp-crowd.out");
  HeldConnections dispIdle;
  for (uint32_t i = 0; i < kDispIdle; ++i) ASSERT_TRUE(dispIdle.Open(dispPort));

  // The longest claims: an identification (which anyone may send) of the largest total length,
  // and a request of the most elements; each sent up to its last piece.
  WiFiMessage bigIdentify = Msg(wcIdentify, 9999999);
  bigIdentify.totalLength = kWiFiMaxMessage;
  bigIdentify.data = std::string(kWiFiMaxMessage - kWiFiHeaderSize - 1, 'x');
  std::string bigRequest;
  AppendU32(bigRequest, kMaxRequestLength);
  AppendU16(bigRequest, kReqDataFiles);
  AppendU32(bigRequest, kMaxElements);
  for (uint32_t i = 0; i + 1 < kMaxElements; ++i) {
    // Element size and serial number, the checks the framing makes of an incomplete request.
    AppendU32(bigRequest, ElementSize(kReqDataFiles));
    AppendU32(bigRequest, 1 + i);
    bigRequest.append(ElementSize(kReqDataFiles) - 8, '\0');
  }
  HeldConnections big;
  for (uint32_t i = 0; i < kBig; ++i) {
    ASSERT_TRUE(big.Open(wifiPort, bigIdentify.Bytes()));
    ASSERT_TRUE(big.Open(dispPort, bigRequest));
  }

  // The device uploads while all of them are there; the memory is sampled meanwhile.
  SimRun device(
      Devices(wifiPort, kFirst, "--count 1 --interval 50 --messages 40 --verify " + (dir / "Data")),
      dir / "during.out");
  uint64_t rssDuring = 0;
  while (device.Running()) {
    rssDuring = std::max(rssDuring, ResidentBytes(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string during = device.Output();
  EXPECT_EQ(device.Wait(0), 0) << during;
  rssDuring = std::max(rssDuring, ResidentBytes(pid));
  // The claims are still being waited for: the server kept every one of them.
  EXPECT_EQ(big.StillWaiting(), 2 * kBig);
  EXPECT_EQ(dispIdle.StillWaiting(), kDispIdle);

  // A claimed request costs at most its claimed length, and its connection a receive buffer
  // touched whole (65,535 bytes). Any other connection touches a few pages of its buffer and
  // of its stack, and its thread and socket need some bookkeeping: 32 KiB at most.
  constexpr uint64_t kPerConnection = 32 * 1024;
  constexpr uint64_t kConnections = kIdle + kDispIdle + 2 * kSlow + 2 * kBig + 1;
  const uint64_t duringBound = rssBefore + kBig * kWiFiMaxMessage + kBig * kMaxRequestLength +
                               2 * kBig * 65535 + kConnections * kPerConnection;
  EXPECT_LE(rssDuring, duringBound);

  // The attackers leave. The idle connections upload one block each first, which must be
  // acknowledged too.
  big.CloseAll();
  dispIdle.CloseAll();
  EXPECT_EQ(wifiCrowd.Wait(120000), 0) << wifiCrowd.Output();
  EXPECT_EQ(dispCrowd.Wait(60000), 0) << dispCrowd.Output();
  // The claims' buffers and the receive buffers are freed as their connections end, and handed
  // back to the system at the latest when the spare connection threads retire (10 s unused).
  // What may stay is the allocator's bookkeeping at the edges of the freed blocks: a page for
  // each connection that came and went; and what the threads that wait for the next client on
  // each port keep, as they do not retire: their stacks, and the free space the allocator keeps
  // at the top of each one's arena (128 KiB by default). And what the server remembers of each
  // device that uploaded (its password file's bytes and the watch that tells of its changes):
  // 1 KiB is ample.
  const uint64_t afterBound =
      rssBefore + kConnections * 4096 +
      2 * kMaxWaitingThreads * (uint64_t{ConnectionStackSize()} + 128 * 1024) + (kIdle + 1) * 1024;
  uint64_t rssAfter = 0;
  WaitUntil(
      [&] {
        rssAfter = ResidentBytes(pid);
        return rssAfter <= afterBound;
      },
      30000);
  const std::string after = GoodDevice(20, "after");

  std::printf(
      "hostile clients: device latency ms p50/max before %.1f/%.1f, during %.1f/%.1f, after "
      "%.1f/%.1f\n",
      JsonNumber(before, "p50"), JsonNumber(before, "max"), JsonNumber(during, "p50"),
      JsonNumber(during, "max"), JsonNumber(after, "p50"), JsonNumber(after, "max"));
  std::printf("hostile clients: server RSS before %s, during %s (bound %s), after %s (bound %s)\n",
              Mib(rssBefore).c_str(), Mib(rssDuring).c_str(), Mib(duringBound).c_str(),
              Mib(rssAfter).c_str(), Mib(afterBound).c_str());
  EXPECT_LE(rssAfter, afterBound);
}

}  // namespace
}  // namespace orbitrace::test
