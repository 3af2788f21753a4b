// Power cuts under the data folder. The data folder is a FUSE mount of orbitrace-powerloss-fs
// (tests/support/powerloss/), which holds every write and every new name that no sync covered in
// memory and drops them when the daemon is stopped: unlike a crash of the server, which keeps all
// the kernel already had, a cut keeps only what was synced. FaultSuitePowerLossRig checks the file
// system itself. FaultSuitePowerLoss cuts the power under the server at random moments while
// simulated devices upload: with SyncWrites=1 every acknowledged record must survive, with
// SyncWrites=0 the cuts must cost records (which shows that they really drop what was not
// synced). FaultSuitePowerLossCrash crashes the server between the syncs of a week file's
// first append, lets the device send again and then cuts the power.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WiFiTestSupport.h"

namespace orbitrace::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// True when `path` is the mount point of a mount of this process's view.
bool Mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == path) return true;
  }
  return false;
}

// The content of every file below `root` by its path relative to `root`, for the files whose
// names end in `extension` (all of them when it is empty).
std::map<std::string, std::string> Files(const std::string& root, const std::string& extension) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && (extension.empty() || it->path().extension() == extension))
      files[fs::relative(it->path(), root, ec).string()] = ReadFile(it->path().string());
  }
  return files;
}

// A scratch folder with a disk folder and the power-loss file system mounted over `Data`;
// skips the test where FUSE cannot be used.
class PowerLossFixture : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ORBITRACE_POWERLOSS_FS_PATH
    GTEST_SKIP() << "orbitrace-powerloss-fs was not built: pkg-config found no fuse3 "
                    "(scripts/install-deps.sh --tests installs libfuse3-dev)";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "no usable /dev/fuse: " << std::strerror(errno);
    ForceDirectories(Disk());
    ForceDirectories(Data());
    const ::testing::AssertionResult mounted = Mount(FirstMountOptions());
    if (!mounted) GTEST_SKIP() << "FUSE cannot be mounted here: " << mounted.message();
#endif
  }

  // The options of the mount the test starts with.
  virtual std::vector<std::string> FirstMountOptions() const {
    return {};
  }

  void TearDown() override {
    if (server.pid() > 0) {
      server.Signal(SIGKILL);
      server.WaitExit(10000);
    }
    if (fsDaemon.pid() > 0) {
      EXPECT_TRUE(PowerCut());
    }
    if (Mounted(Data())) umount2(Data().c_str(), MNT_DETACH);
  }

  std::string Disk() const {
    return dir / "disk";
  }
  std::string Data() const {
    return dir / "Data";
  }

  // Starts the file system on Disk() over Data() with these options and waits until it is
  // mounted.
  ::testing::AssertionResult Mount(const std::vector<std::string>& options = {}) {
#ifdef ORBITRACE_POWERLOSS_FS_PATH
    std::vector<std::string> argv = {ORBITRACE_POWERLOSS_FS_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(Disk());
    argv.push_back(Data());
    fsOut = dir / ("fs-" + std::to_string(++mounts) + ".out");
    fsDaemon.StartProgram(argv, fsOut);
    if (WaitUntil([&] { return Mounted(Data()) || !Running(fsDaemon); }, 10000) && Mounted(Data()))
      return ::testing::AssertionSuccess();
    fsDaemon.Signal(SIGKILL);
    fsDaemon.WaitExit(10000);
    return ::testing::AssertionFailure() << ReadFile(fsOut);
#else
    static_cast<void>(options);
    return ::testing::AssertionFailure() << "not built";
#endif
  }
  static std::vector<std::string> KeepRandomPrefix(uint64_t seed) {
    return {"--keep-random-prefix", std::to_string(seed)};
  }

  // The power cut: the daemon stops, drops what no sync covered and unmounts. A daemon that
  // does not stop is killed and its mount detached, so that Data() can be mounted again.
  ::testing::AssertionResult PowerCut() {
    fsDaemon.Signal(SIGTERM);
    int status = fsDaemon.WaitExit(10000);
    if (status == -1) {
      fsDaemon.Signal(SIGKILL);
      fsDaemon.WaitExit(10000);
    }
    if (Mounted(Data())) umount2(Data().c_str(), MNT_DETACH);
    const std::string out = ReadFile(fsOut);
    cutLog += out;
    if (status != 0 || Mounted(Data()))
      return ::testing::AssertionFailure()
             << "the file system ended with " << status << ": " << out;
    return ::testing::AssertionSuccess();
  }

  static bool Running(ServerProcess& process) {
    return process.pid() > 0 && process.WaitExit(0) == -1;
  }

  ScratchDir dir;
  ServerProcess server;
  ServerProcess fsDaemon;
  std::string fsOut;
  std::string cutLog;  // what the daemon printed at each cut
  int mounts = 0;
};

// --- The file system itself ---------------------------------------------------------------

// Writes `content` to a new or existing file (truncating it); with `sync`, fsyncs the file.
void Put(const std::string& path, const std::string& content, bool sync) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  if (sync) {
    ASSERT_EQ(fsync(fd), 0);
  }
  close(fd);
}

void SyncDir(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(fsync(fd), 0) << path;
  close(fd);
}

void PutAt(const std::string& path, off_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// One rule of the file system: what a case does in its own folder `d` (durable before it
// starts) and which files the disk holds there after the cut.
struct RigCase {
  const char* rule;
  std::function<void(const std::string& d)> act;
  std::map<std::string, std::string> after;  // file (relative to d) -> content; folders omitted
};

class FaultSuitePowerLossRig : public PowerLossFixture {};

TEST_F(FaultSuitePowerLossRig, ACutKeepsWhatWasSyncedAndNothingElse) {
  const std::vector<RigCase> cases = {
      {"a synced file in a synced folder stays",
       [](const std::string& d) {
         Put(d + "/f", "data", true);
         SyncDir(d);
       },
       {{"f", "data"}}},
      {"unsynced writes to a durable file are lost, its size too",
       [](const std::string& d) {
         Put(d + "/f", "data", true);
         SyncDir(d);
         PutAt(d + "/f", 2, "TA and more");
       },
       {{"f", "data"}}},
      {"a synced file whose folder was not synced loses its name",
       [](const std::string& d) { Put(d + "/f", "data", true); },
       {}},
      {"a name synced without its file's data stays, empty",
       [](const std::string& d) {
         Put(d + "/f", "data", false);
         SyncDir(d);
       },
       {{"f", ""}}},
      {"an unsynced truncate is lost",
       [](const std::string& d) {
         Put(d + "/f", "data", true);
         SyncDir(d);
         ASSERT_EQ(truncate((d + "/f").c_str(), 1), 0);
       },
       {{"f", "data"}}},
      {"a new folder whose parent was not synced goes with what it holds",
       [](const std::string& d) {
         ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
         Put(d + "/sub/f", "data", true);
         SyncDir(d + "/sub");
       },
       {}},
      {"an unsynced rename over a file is undone, and the replaced file is back",
       [](const std::string& d) {
         Put(d + "/f", "old", true);
         Put(d + "/tmp", "new", true);
         SyncDir(d);
         ASSERT_EQ(rename((d + "/tmp").c_str(), (d + "/f").c_str()), 0);
       },
       {{"f", "old"}, {"tmp", "new"}}},
      {"a rename made durable by its folder's sync stays",
       [](const std::string& d) {
         Put(d + "/f", "old", true);
         Put(d + "/tmp", "new", true);
         SyncDir(d);
         ASSERT_EQ(rename((d + "/tmp").c_str(), (d + "/f").c_str()), 0);
         SyncDir(d);
       },
       {{"f", "new"}}},
      {"an unsynced hard link is lost, the file keeps its first name",
       [](const std::string& d) {
         Put(d + "/f", "data", true);
         SyncDir(d);
         ASSERT_EQ(link((d + "/f").c_str(), (d + "/g").c_str()), 0);
       },
       {{"f", "data"}}},
      {"an unlink stays",
       [](const std::string& d) {
         Put(d + "/f", "data", true);
         SyncDir(d);
         ASSERT_EQ(unlink((d + "/f").c_str()), 0);
       },
       {}},
  };
  // Every case gets a durable folder of its own.
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(mkdir((Data() + "/" + std::to_string(i)).c_str(), 0755), 0);
  SyncDir(Data());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].rule);
    cases[i].act(Data() + "/" + std::to_string(i));
  }

  // Before the cut, reads show the pending changes over the disk's bytes.
  EXPECT_EQ(ReadFile(Data() + "/1/f"), "daTA and more");
  EXPECT_EQ(ReadFile(Data() + "/4/f"), "d");
  EXPECT_EQ(ReadFile(Data() + "/0/f"), "data");
  EXPECT_EQ(ReadFile(Disk() + "/1/f"), "data");

  ASSERT_TRUE(PowerCut());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Files(Disk() + "/" + std::to_string(i), ""), cases[i].after) << cases[i].rule;
  }
  EXPECT_FALSE(fs::exists(Disk() + ".stash"));
  // The disk can be mounted again and shows what survived.
  ASSERT_TRUE(Mount());
  EXPECT_EQ(ReadFile(Data() + "/6/f"), "old");
}

TEST_F(FaultSuitePowerLossRig, ATruncateThenAWriteReadsAsZerosBetween) {
  Put(Data() + "/f", "0123456789", true);
  SyncDir(Data());
  ASSERT_EQ(truncate((Data() + "/f").c_str(), 2), 0);
  PutAt(Data() + "/f", 6, "ab");
  EXPECT_EQ(ReadFile(Data() + "/f"), std::string("01\0\0\0\0ab", 8));
  EXPECT_EQ(fs::file_size(Data() + "/f"), 8u);
  ASSERT_TRUE(PowerCut());
  EXPECT_EQ(ReadFile(Disk() + "/f"), "0123456789");
}

// With --keep-random-prefix a cut keeps a prefix of each file's unsynced writes (a write may
// be kept in part) and a prefix of the unsynced names, in the order they were made; how much
// differs from seed to seed.
TEST_F(FaultSuitePowerLossRig, ARandomPrefixKeepsTheOlderChangesBeforeTheNewer) {
  const std::string synced = "synced:";
  std::string appended;
  for (int i = 0; i < 40; ++i) appended += "write " + std::to_string(i) + ";";
  constexpr int kNames = 12;
  std::vector<size_t> keptBytes;
  std::vector<int> keptNames;
  ASSERT_TRUE(PowerCut());
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    fs::remove_all(Disk());
    ForceDirectories(Disk());
    ASSERT_TRUE(Mount(KeepRandomPrefix(seed)));
    Put(Data() + "/f", synced, true);
    SyncDir(Data());
    const int fd = open((Data() + "/f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < appended.size(); at += 8) {
      const std::string piece = appended.substr(at, 8);
      ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    close(fd);
    for (int i = 0; i < kNames; ++i) Put(Data() + "/n" + std::to_string(i), "", false);
    ASSERT_TRUE(PowerCut());

    const std::string kept = ReadFile(Disk() + "/f");
    EXPECT_EQ(kept, (synced + appended).substr(0, kept.size()));
    EXPECT_GE(kept.size(), synced.size());
    keptBytes.push_back(kept.size() - synced.size());
    int names = 0;
    while (names < kNames && fs::exists(Disk() + "/n" + std::to_string(names))) ++names;
    for (int i = names; i < kNames; ++i)
      EXPECT_FALSE(fs::exists(Disk() + "/n" + std::to_string(i)));
    keptNames.push_back(names);
  }
  std::sort(keptBytes.begin(), keptBytes.end());
  std::sort(keptNames.begin(), keptNames.end());
  EXPECT_LT(keptBytes.front(), keptBytes.back());
  EXPECT_LT(keptNames.front(), keptNames.back());
}

// --- The server under power cuts ----------------------------------------------------------

constexpr uint32_t kFirst = 93000;
constexpr uint32_t kProbe = kFirst + 100;  // the serial StartServing identifies with
constexpr size_t kRecordSize = 16;         // command 4, the simulator's default
constexpr char kPassword[] = "pw";

// The simulator's summary figures are whole numbers.
int64_t JsonCount(const std::string& json, const std::string& key) {
  return static_cast<int64_t>(JsonNumber(json, key));
}

uint64_t TotalSize(const std::string& root) {
  uint64_t total = 0;
  for (const auto& [path, content] : Files(root, ".sbin")) total += content.size();
  return total;
}

// The server on the mounted data folder, and simulated devices (serials from kFirst).
class ServerFixture : public PowerLossFixture {
 protected:
  // Writes the configuration (SyncWrites as given) and a device list of the devices and the
  // probe.
  void Prepare(bool syncWrites) {
    wifiPort = FreeTcpPort();
    dispatcherPort = FreeTcpPort();
    WriteFile(dir / "OrbitraceServer.ini",
              "[COMMON]\r\nDispatcherPort=" + std::to_string(dispatcherPort) +
                  "\r\nWiFiPort=" + std::to_string(wifiPort) + "\r\nDataFolder=" + Data() +
                  "\r\nSyncWrites=" + (syncWrites ? "1" : "0") + "\r\n[LOG]\r\nLogLevel=1\r\n");
    ForceDirectories(dir / "DBF");
    ASSERT_EQ(Sim("devices --first-serial " + std::to_string(kFirst) + " --count " +
                  std::to_string(kProbe - kFirst + 1) + " --password " + kPassword +
                  " --write-atg " + (dir / "DBF/sim.atg"))
                  .status,
              0);
  }

  CommandResult Sim(const std::string& args) {
    return RunCommand(std::string(ORBITRACE_SIM_PATH) + " " + args + " 2>>" + (dir / "sim.err") +
                      " </dev/null");
  }
  // `count` devices uploading and verifying what they got acknowledged.
  CommandResult Upload(uint32_t count, const std::string& load) {
    return Sim("devices --server 127.0.0.1:" + std::to_string(wifiPort) + " --first-serial " +
               std::to_string(kFirst) + " --count " + std::to_string(count) + " --password " +
               kPassword + " --json --no-progress --verify " + Data() + " " + load);
  }

  // Starts the server and waits until it serves the devices (it builds its device list some
  // seconds after each start).
  ::testing::AssertionResult StartServing() {
    server.Start(dir.path());
    return WaitUntilServed(wifiPort, kProbe, kPassword, dir / "server.out");
  }

  // After the devices are done: checks that the week files hold whole records, stops the
  // server, cuts the power and returns how many of the records the week files held before the
  // cut did not survive it. With `allSurvive`, every week file must be as it was.
  int64_t StopAndCut(bool allSurvive) {
    // A torn tail left by a cut is cut off by the next append: the run ends in whole records.
    const std::map<std::string, std::string> stored = Files(Data(), ".sbin");
    for (const auto& [path, content] : stored) EXPECT_EQ(content.size() % kRecordSize, 0u) << path;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
    EXPECT_TRUE(PowerCut());
    const std::map<std::string, std::string> survived = Files(Disk(), ".sbin");
    int64_t lost = 0;
    for (const auto& [path, content] : stored) {
      const auto it = survived.find(path);
      const size_t kept = it == survived.end() ? 0 : it->second.size();
      if (kept < content.size())
        lost += static_cast<int64_t>((content.size() - kept) / kRecordSize);
      if (allSurvive) {
        EXPECT_TRUE(it != survived.end() && it->second == content)
            << path << ": " << content.size() << " bytes before the cut, "
            << (it == survived.end() ? std::string("gone") : std::to_string(kept)) << " after\n"
            << cutLog;
      }
    }
    return lost;
  }

  uint16_t wifiPort = 0;
  uint16_t dispatcherPort = 0;
};

// Power cuts at random moments while devices upload, with SyncWrites on and off.
constexpr uint32_t kDevices = 20;
constexpr uint32_t kPowerCuts = 5;

struct PowerLossCase {
  const char* name;
  bool syncWrites;
};
void PrintTo(const PowerLossCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultSuitePowerLoss : public ServerFixture,
                            public ::testing::WithParamInterface<PowerLossCase> {
 protected:
  // Cuts the power `kPowerCuts` times at random moments while records arrive: the server
  // killed, the file system cut (every other cut keeping a random prefix of the unsynced
  // changes) and mounted again, the server started again. Returns the number of cuts, or stops
  // early with `failure` set.
  uint32_t CutThePower(std::mt19937& random, unsigned seed, std::string& failure) {
    uint32_t cuts = 0;
    while (cuts < kPowerCuts) {
      const uint64_t before = TotalSize(Data());
      if (!WaitUntil([&] { return TotalSize(Data()) > before; }, 30000)) {
        failure = "no records arrived";
        break;
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(random)));
      server.Signal(SIGKILL);
      server.WaitExit(10000);
      ++cuts;
      ::testing::AssertionResult done = PowerCut();
      if (done)
        done = Mount(cuts % 2 == 1 ? KeepRandomPrefix(seed + cuts) : std::vector<std::string>());
      if (done) done = StartServing();
      if (!done) {
        failure = done.message();
        break;
      }
      // Every device gets served again before the next cut (see FaultSuiteKillsAndWriteFailures).
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return cuts;
  }
};

TEST_P(FaultSuitePowerLoss, AcknowledgedRecordsSurviveOnlyWhenSynced) {
  const PowerLossCase& c = GetParam();
  const auto started = SteadyClock::now();
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  ASSERT_NO_FATAL_FAILURE(Prepare(c.syncWrites));
  ASSERT_TRUE(StartServing());

  CommandResult upload;
  std::thread sim([&] {
    upload = Upload(kDevices,
                    "--messages 150 --records 16 --interval 100 --retry-for 40 "
                    "--reply-timeout 3000");
  });
  std::string failure;
  const uint32_t cuts = CutThePower(random, seed, failure);
  sim.join();
  EXPECT_EQ(failure, "");
  EXPECT_GE(cuts, kPowerCuts);

  const std::string log = upload.out + ReadFile(dir / "sim.err");
  const int64_t acks = JsonCount(upload.out, "acks");
  const int64_t acknowledged = JsonCount(upload.out, "checked");
  const int64_t missing = JsonCount(upload.out, "missing");
  // Every block is acknowledged in the end, and no record is stored twice.
  EXPECT_EQ(acks, JsonCount(upload.out, "messages")) << log;
  EXPECT_GT(acknowledged, 0) << log;
  EXPECT_EQ(JsonCount(upload.out, "doubled"), 0) << log;
  // A last cut after the run: with SyncWrites everything stored was synced before it was
  // acknowledged.
  const int64_t lostAtEnd = StopAndCut(c.syncWrites);
  if (c.syncWrites) {
    EXPECT_EQ(missing, 0) << log << cutLog;
  } else {
    // The cuts dropped acknowledged records that were never synced: the rig cuts for real.
    EXPECT_GT(missing, 0) << log << cutLog;
  }

  const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  std::printf(
      "[ figures  ] %s: %u power cuts, acknowledged %lld blocks (%lld records), missing "
      "%lld, lost at a final cut %lld records, %.1f s\n",
      c.name, cuts, static_cast<long long>(acks), static_cast<long long>(acknowledged),
      static_cast<long long>(missing), static_cast<long long>(lostAtEnd), seconds);
}

const PowerLossCase kCases[] = {{"SyncWrites1", true}, {"SyncWrites0", false}};

INSTANTIATE_TEST_SUITE_P(, FaultSuitePowerLoss, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PowerLossCase>& param) {
                           return std::string(param.param.name);
                         });

// A crash of the server alone (the kernel keeps what it had) at the worst moments of a week
// file's first append, then the device's resend, then a power cut: with SyncWrites=1 the resent
// block is acknowledged only once its bytes and the file's name are durable.
struct CrashCase {
  const char* name;
  const char* killAt;  // orbitrace-powerloss-fs --kill-at-sync
};
void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultSuitePowerLossCrash : public ServerFixture,
                                 public ::testing::WithParamInterface<CrashCase> {
 protected:
  std::vector<std::string> FirstMountOptions() const override {
    return {"--kill-at-sync", GetParam().killAt};
  }
};

TEST_P(FaultSuitePowerLossCrash, AResentBlockIsDurableWhenAcknowledged) {
  constexpr int kMessages = 3;
  ASSERT_NO_FATAL_FAILURE(Prepare(true));
  ASSERT_TRUE(StartServing());
  CommandResult upload;
  std::thread sim([&] {
    upload = Upload(1, "--messages " + std::to_string(kMessages) +
                           " --records 16 --retry-for 40 --reply-timeout 3000");
  });
  // The file system kills the server at the sync; it is started again on the same mount.
  const int crashed = server.WaitExit(20000);
  const ::testing::AssertionResult serving =
      crashed == 128 + SIGKILL ? StartServing() : ::testing::AssertionFailure();
  sim.join();
  ASSERT_EQ(crashed, 128 + SIGKILL) << ReadFile(fsOut);
  ASSERT_TRUE(serving);
  EXPECT_NE(ReadFile(fsOut).find("killed the writer"), std::string::npos) << ReadFile(fsOut);

  const std::string log = upload.out + ReadFile(dir / "sim.err");
  EXPECT_EQ(JsonCount(upload.out, "acks"), kMessages) << log;
  EXPECT_EQ(JsonCount(upload.out, "missing"), 0) << log;
  EXPECT_EQ(JsonCount(upload.out, "doubled"), 0) << log;
  EXPECT_EQ(TotalSize(Data()), kMessages * 16 * kRecordSize);
  EXPECT_EQ(StopAndCut(true), 0);
}

const CrashCase kCrashes[] = {
    // The block is written but not synced: the resend finds it in the file.
    {"BeforeTheFileSync", ".sbin:0"},
    // The block is synced, the new file's name in its folder is not.
    {"BetweenTheFileAndFolderSyncs", ".sbin:1"},
};

INSTANTIATE_TEST_SUITE_P(, FaultSuitePowerLossCrash, ::testing::ValuesIn(kCrashes),
                         [](const ::testing::TestParamInfo<CrashCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace orbitrace::test
