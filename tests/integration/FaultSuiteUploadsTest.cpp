// Faults against the real server while simulated devices upload: the server killed and started
// again on the same folder, writes that fail (no space, short writes, a file-size limit), and
// the configuration file rewritten under load. Whatever happens, an acknowledged record is in
// its week file exactly once, a week file holds whole records only, and the server goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WiFiTestSupport.h"

namespace orbitrace::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kFirst = 92000;
constexpr uint32_t kMaxDevices = 50;  // the fault run's devices; the second run's come after
constexpr uint32_t kSecondRun = 5;
constexpr size_t kRecordSize = 16;  // command 4, the simulator's default
constexpr char kPassword[] = "pw";

enum class Fault { Crash, NoSpace, FileSizeLimit, ConfigEdits };

struct FaultCase {
  const char* name;
  Fault fault;
  uint32_t devices;
  const char* load;  // the simulator's options for the devices' uploads
  // Every block is acknowledged in the end (the devices send failed blocks again); otherwise
  // each device gets exactly `ackedPerDevice` blocks through.
  bool allAcknowledged;
  uint32_t ackedPerDevice;
};
// Test lists name a case by its name, not by its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

// Blocks of 64 records (1024 bytes) for the file-size case: a limit of 6000 bytes lets 5 of
// them in, and the 6th crosses it part-way.
constexpr uint64_t kSizeLimit = 6000;

const FaultCase kCases[] = {
    {"Crash", Fault::Crash, 50,
     "--messages 100 --records 16 --interval 100 --retry-for 30 --reply-timeout 3000", true, 0},
    {"NoSpace", Fault::NoSpace, 20, "--messages 12 --records 16 --retry-for 30 --reply-timeout 500",
     true, 0},
    {"FileSizeLimit", Fault::FileSizeLimit, 10, "--messages 8 --records 64 --reply-timeout 500",
     false, 5},
    {"ConfigEdits", Fault::ConfigEdits, 20,
     "--messages 40 --records 16 --interval 50 --retry-for 30 --reply-timeout 3000", true, 0},
};

using SimResult = CommandResult;

// The simulator's summary figures are whole numbers.
int64_t JsonCount(const std::string& json, const std::string& key) {
  return static_cast<int64_t>(JsonNumber(json, key));
}

// Every week file below `root` (files ending in .sbin), with its size.
std::vector<std::pair<std::string, uintmax_t>> WeekFiles(const std::string& root) {
  std::vector<std::pair<std::string, uintmax_t>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".sbin")
      files.emplace_back(it->path().string(), it->file_size(ec));
  }
  return files;
}

uint64_t TotalSize(const std::string& root) {
  uint64_t total = 0;
  for (const auto& [path, size] : WeekFiles(root)) total += size;
  return total;
}

// A scratch program folder, the server on it and the simulated devices.
class FaultFixture : public ::testing::Test {
 protected:
  std::string Data() const { return dir / "Data"; }

  SimResult Sim(const std::string& args) {
    return RunCommand(std::string(ORBITRACE_SIM_PATH) + " " + args + " 2>>" + (dir / "sim.err") +
                      " </dev/null");
  }
  std::string Devices(uint32_t first, uint32_t count, const std::string& rest) const {
    return "devices --server 127.0.0.1:" + std::to_string(wifiPort) + " --first-serial " +
           std::to_string(first) + " --count " + std::to_string(count) + " --password " +
           kPassword + " --json --no-progress --verify " + Data() + " " + rest;
  }

  // The configuration the server starts with: its ports and the data folder.
  std::string Config() const {
    return "[COMMON]\r\nDispatcherPort=" + std::to_string(dispatcherPort) +
           "\r\nWiFiPort=" + std::to_string(wifiPort) + "\r\nDataFolder=" + Data() +
           "\r\n[LOG]\r\nLogLevel=1\r\n";
  }

  // Chooses the ports and writes the configuration and the device list of every device the
  // tests use.
  void Prepare() {
    wifiPort = FreeTcpPort();
    dispatcherPort = FreeTcpPort();
    WriteFile(dir / "OrbitraceServer.ini", Config());
    ForceDirectories(dir / "DBF");
    ASSERT_EQ(Sim("devices --first-serial " + std::to_string(kFirst) + " --count " +
                  std::to_string(kMaxDevices + kSecondRun) + " --password " + kPassword +
                  " --write-atg " + (dir / "DBF/sim.atg"))
                  .status,
              0);
  }

  // Starts the server on the program folder and waits until it serves the devices (it builds
  // its device list some seconds after each start).
  ::testing::AssertionResult StartServing() {
    server.Start(dir.path());
    return WaitUntilServed(wifiPort, kFirst + kMaxDevices + kSecondRun - 1, kPassword,
                           dir / "server.out");
  }

  bool SetFileSizeLimit(uint64_t bytes) {
    rlimit limit{};
    if (prlimit(server.pid(), RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = bytes == 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    return prlimit(server.pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
  }

  // Kills the server at random moments while the devices upload and starts it again on the same
  // folder, `kills` times; returns how often it killed.
  uint32_t CrashAndRestart(uint32_t kills, std::mt19937& random) {
    uint32_t done = 0;
    for (uint32_t k = 0; k < kills; ++k) {
      // A moment while records arrive: after the files grew, a random part of a second later.
      const uint64_t before = TotalSize(Data());
      if (!WaitUntil([&] { return TotalSize(Data()) > before; }, 30000)) break;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      server.Signal(SIGKILL);
      EXPECT_EQ(server.WaitExit(10000), 128 + SIGKILL);
      ++done;
      if (!StartServing()) break;
      // Every device gets served again before the next kill. Without the pause a kill could
      // follow the device list's rebuild within a few hundred milliseconds, and a device whose
      // retries fell into three such rejection windows in a row (each the ten seconds the
      // server takes to build its list after a start) would give up.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return done;
  }

  // Rewrites the configuration file while the devices upload, until `running` turns false, in
  // every shape it may take: keys missing, cut off half-way, read-only, a folder in its place,
  // another data folder; returns the number of rewrites.
  uint32_t EditConfig(const std::function<bool()>& running) {
    const std::string ini = dir / "OrbitraceServer.ini";
    const std::string other = dir / "Other";
    const std::string full = Config();
    const std::vector<std::function<void()>> edits = {
        [&] { WriteFile(ini, "[COMMON]\r\nWiFiPort=" + std::to_string(wifiPort) + "\r\n"); },
        [&] { WriteFile(ini, full.substr(0, full.size() / 2)); },
        [&] {
          WriteFile(ini, full);
          chmod(ini.c_str(), 0444);
        },
        [&] {
          fs::remove(ini);
          fs::create_directory(ini);
        },
        [&] { WriteFile(ini, "[COMMON]\r\nDataFolder=" + other + "\r\n[LOG]\r\nLogLevel=3\r\n"); },
        [&] { WriteFile(ini, "[COMMON]\r\nDataFolder=\r\n"); },
        [&] { WriteFile(ini, std::string("\0\xff[COMMON\r\nDataFolder", 20)); },
    };
    uint32_t count = 0;
    while (running()) {
      std::error_code ec;
      if (fs::is_directory(ini, ec)) fs::remove(ini, ec);
      chmod(ini.c_str(), 0644);
      edits[count % edits.size()]();
      ++count;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::error_code ec;
    if (fs::is_directory(ini, ec)) fs::remove(ini, ec);
    chmod(ini.c_str(), 0644);
    WriteFile(ini, full);
    return count;
  }

  void TearDown() override {
    if (server.pid() > 0) server.Signal(SIGKILL);
  }

  ScratchDir dir;
  ServerProcess server;
  uint16_t wifiPort = 0;
  uint16_t dispatcherPort = 0;
};

class FaultSuiteKillsAndWriteFailures : public FaultFixture,
                                        public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultSuiteKillsAndWriteFailures, AcknowledgedRecordsAreStoredOnceAndTheServerGoesOn) {
  const FaultCase& c = GetParam();
  const auto started = SteadyClock::now();
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);

  ASSERT_NO_FATAL_FAILURE(Prepare());
  // A quarter of the appends fail with ENOSPC, half of them after a short write, from the start
  // to the end (only the appends of uploads use pwrite). The injector runs without its remote
  // control: that would be a thread of its own, started before the server blocks its stop
  // signals, so that SIGTERM would end the process there.
  if (c.fault == Fault::NoSpace) {
    server.SetLauncher({"fiu-run", "-x", "-f", "", "-c",
                        "enable_random name=posix/io/rw/pwrite,probability=0.25,failinfo=28", "-c",
                        "enable_random name=posix/io/rw/pwrite/reduce,probability=0.5"});
  }
  ASSERT_TRUE(StartServing());

  if (c.fault == Fault::FileSizeLimit) {
    ASSERT_TRUE(SetFileSizeLimit(kSizeLimit));
  }

  SimResult upload;
  std::atomic<bool> uploading{true};
  std::thread sim([&] {
    upload = Sim(Devices(kFirst, c.devices, c.load));
    uploading = false;
  });
  uint64_t injected = 0;
  if (c.fault == Fault::Crash) injected = CrashAndRestart(5, random);
  if (c.fault == Fault::ConfigEdits) injected = EditConfig([&] { return uploading.load(); });
  sim.join();

  // The faults are lifted (writes that fail for lack of space keep failing now and then).
  if (c.fault == Fault::FileSizeLimit) {
    EXPECT_TRUE(SetFileSizeLimit(0));
  }

  const int64_t messages = JsonCount(upload.out, "messages");
  const int64_t acks = JsonCount(upload.out, "acks");
  const std::string log = upload.out + ReadFile(dir / "sim.err");
  if (c.fault == Fault::Crash) {
    EXPECT_GE(injected, 5u);
  }
  if (c.fault == Fault::NoSpace || c.fault == Fault::FileSizeLimit)
    injected = static_cast<uint64_t>(std::max<int64_t>(0, JsonCount(upload.out, "timeout")));
  EXPECT_GT(injected, 0u) << log;
  if (c.allAcknowledged) {
    EXPECT_EQ(acks, messages) << log;
    EXPECT_GT(acks, 0) << log;
    // Nothing lost is a pass, whatever the attempts sent again met.
    EXPECT_EQ(upload.status, 0) << log;
  } else {
    EXPECT_EQ(acks, int64_t{c.devices} * c.ackedPerDevice) << log;
  }
  // Every acknowledged record once, and only whole records in every week file.
  EXPECT_EQ(JsonCount(upload.out, "missing"), 0) << log;
  EXPECT_EQ(JsonCount(upload.out, "doubled"), 0) << log;
  EXPECT_GT(JsonCount(upload.out, "checked"), 0) << log;
  for (const auto& [path, size] : WeekFiles(Data())) EXPECT_EQ(size % kRecordSize, 0u) << path;
  if (c.fault == Fault::FileSizeLimit) {
    // The block that crossed the limit was taken back whole.
    for (const auto& [path, size] : WeekFiles(Data()))
      EXPECT_EQ(size, c.ackedPerDevice * 64 * kRecordSize) << path;
  }
  // Uploads land in the data folder the server started with, nowhere else.
  for (const auto& [path, size] : WeekFiles(dir.path()))
    EXPECT_EQ(path.rfind(Data() + "/", 0), 0u) << path;
  EXPECT_FALSE(fs::exists(dir / "Other"));

  // The server goes on serving devices: the others get every block through, while writes
  // still fail by sending failed blocks again.
  const SimResult after =
      Sim(Devices(kFirst + kMaxDevices, kSecondRun,
                  c.fault == Fault::NoSpace ? "--messages 3 --retry-for 30 --reply-timeout 500"
                                            : "--messages 3"));
  const std::string afterLog = after.out + ReadFile(dir / "sim.err");
  EXPECT_EQ(JsonCount(after.out, "acks"), 3 * kSecondRun) << afterLog;
  EXPECT_EQ(JsonCount(after.out, "messages"), 3 * kSecondRun) << afterLog;
  EXPECT_EQ(JsonCount(after.out, "missing"), 0) << afterLog;
  EXPECT_EQ(JsonCount(after.out, "doubled"), 0) << afterLog;
  if (c.fault != Fault::NoSpace) {
    EXPECT_EQ(after.status, 0) << afterLog;
  }
  EXPECT_EQ(RunServerCommand("status").status, 0);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");

  const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  // The figures of the run, with the simulator's failed attempts by kind.
  const size_t errorsAt = upload.out.find("\"errors\":");
  const std::string errors =
      errorsAt == std::string::npos
          ? "{}"
          : upload.out.substr(errorsAt + 9, upload.out.find('}', errorsAt) - errorsAt - 8);
  std::printf(
      "[ figures  ] %s: acknowledged %lld blocks (%lld records), missing %lld, doubled "
      "%lld, faults injected %llu, failed attempts %s, %.1f s\n",
      c.name, static_cast<long long>(acks),
      static_cast<long long>(JsonCount(upload.out, "checked")),
      static_cast<long long>(JsonCount(upload.out, "missing")),
      static_cast<long long>(JsonCount(upload.out, "doubled")),
      static_cast<unsigned long long>(injected), errors.c_str(), seconds);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSuiteKillsAndWriteFailures, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                           return std::string(param.param.name);
                         });

#ifdef ORBITRACE_LOCK_FAULTS_PRELOAD
// Two connections of each device upload blocks into the same week file as fast as they can:
// each simulator run is one connection per device, and two runs go side by side. A preload
// makes the server wait a random moment between opening a file and locking it, so that the
// other connection's append falls into that moment again and again. An append must go to the
// end of the file as it is once the lock is held: every acknowledged record of both runs is in
// its week file exactly once, and the files hold nothing else.
class FaultSuiteTwoWriters : public FaultFixture {};

TEST_F(FaultSuiteTwoWriters, EveryAcknowledgedBlockOfBothConnectionsIsStoredOnce) {
  constexpr uint32_t kDevices = 4;
  constexpr uint32_t kRecords = 4;
  ASSERT_NO_FATAL_FAILURE(Prepare());
  server.SetLauncher({"env", std::string("LD_PRELOAD=") + ORBITRACE_LOCK_FAULTS_PRELOAD,
                      "ORBITRACE_SLOW_LOCKS_UNDER=" + Data(), "ORBITRACE_SLOW_LOCKS_MAX_US=1000"});
  ASSERT_TRUE(StartServing());
  // A file held by the other connection refuses the open, and the block goes unanswered: it is
  // sent again after the reply time-out, which is long enough that an answer is never late.
  const std::string load = "--messages 500 --records " + std::to_string(kRecords) +
                           " --retry-for 30 --reply-timeout 1000";
  SimResult runs[2];
  std::thread second([&] { runs[1] = Sim(Devices(kFirst, kDevices, load)); });
  runs[0] = Sim(Devices(kFirst, kDevices, load));
  second.join();

  int64_t acked = 0;
  for (const SimResult& run : runs) {
    const std::string log = run.out + ReadFile(dir / "sim.err");
    EXPECT_EQ(run.status, 0) << log;
    EXPECT_EQ(JsonCount(run.out, "acks"), JsonCount(run.out, "messages")) << log;
    EXPECT_EQ(JsonCount(run.out, "missing"), 0) << log;
    EXPECT_EQ(JsonCount(run.out, "doubled"), 0) << log;
    acked += JsonCount(run.out, "acks");
  }
  EXPECT_EQ(acked, 2 * 500 * int64_t{kDevices});
  // Nothing else is in the files: no block written over part of another.
  EXPECT_EQ(TotalSize(Data()), static_cast<uint64_t>(acked) * kRecords * kRecordSize);
  std::printf(
      "[ figures  ] two writers: sent again %lld + %lld, missing %lld + %lld, doubled "
      "%lld + %lld\n",
      static_cast<long long>(std::max<int64_t>(0, JsonCount(runs[0].out, "timeout"))),
      static_cast<long long>(std::max<int64_t>(0, JsonCount(runs[1].out, "timeout"))),
      static_cast<long long>(JsonCount(runs[0].out, "missing")),
      static_cast<long long>(JsonCount(runs[1].out, "missing")),
      static_cast<long long>(JsonCount(runs[0].out, "doubled")),
      static_cast<long long>(JsonCount(runs[1].out, "doubled")));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
}
#endif

}  // namespace
}  // namespace orbitrace::test
