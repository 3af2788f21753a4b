#include "registry/DirMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "RegistryFixtures.h"
#include "platform/FileSystem.h"

#ifdef _WIN32
#include "platform/win32/WinApi.h"
#endif

namespace orbitrace::test {
namespace {

namespace fs = std::filesystem;

bool UnderWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// A save in place (truncation, then the new bytes) is one change on Linux, where the watch
// reports the close after writing. Windows reports the truncation and the write each, so there
// the monitor may reload the half-saved file first and the finished one next: a save gives one
// or two reloads, and what counts is that the last one saw the finished file.
#ifdef _WIN32
constexpr int kReloadsPerSave = 2;
#else
constexpr int kReloadsPerSave = 1;
#endif

// Expects `reloads` to be the reloads of `saves` saves in place.
void ExpectReloadsOfSaves(int reloads, int saves) {
  EXPECT_GE(reloads, saves);
  EXPECT_LE(reloads, saves * kReloadsPerSave);
}

// A write time on a whole second, as a coarse file-system clock gives it.
constexpr int64_t kClockStep = 1'700'000'000'000;

// Saves `content` over the existing file `path` in place and sets its write time to `millis`
// before closing it, as a save within the clock step `millis` leaves it. The folder watch
// reports the save only once content and time are both in place (at the time change or at the
// close), so the monitor sees the finished file.
void SaveInPlaceAt(const std::string& path, const std::string& content, int64_t millis) {
  File f;
  ASSERT_TRUE(f.Open(path, Access::Write, Share::ReadWrite, Disposition::CreateAlways));
  ASSERT_TRUE(f.Write(content));
  ASSERT_TRUE(SetLastWriteMillis(path, millis));
}

// A main loop on a thread of its own, a rescan timer with a short interval that counts the
// rescans it runs, and a monitor over a scratch program folder, wired as the service wires
// them. The Redirect folder is missing, as on a fresh installation.
struct MonitorRig {
  explicit MonitorRig(uint32_t timerMs = 800)
      : timer(
            loop, timerMs, [this] { OnTimer(); }, false) {
    settings.DerivePaths(dir.path());
    ForceDirectories(settings.DBFDir);
    ForceDirectories(settings.PasswordsDir);
    loopThread = std::thread([this] { loop.Run(); });
    EXPECT_TRUE(WaitUntil([&] { return loop.Running(); }, 5000));
  }
  ~MonitorRig() {
    if (monitor) monitor->Stop();
    loop.Quit();
    loopThread.join();
  }

  void Start(DirMonitor::Handlers extra = {}) {
    extra.requestRescan = [this](uint32_t bit) {
      pending |= bit;
      timer.Restart();
    };
    monitor = std::make_unique<DirMonitor>(loop, settings, std::move(extra), rescanMs);
    monitor->Resume();
  }

  // Starts the monitor with handlers that count the settings and replacement list reloads; a
  // settings reload also keeps what it found in the file.
  void StartCounting() {
    DirMonitor::Handlers h;
    h.reloadSettings = [this] {
      const std::string content = ReadFile(settings.ConfigFile);
      {
        std::lock_guard<std::mutex> lock(reloadedMu);
        reloaded = content;
      }
      ++reloads;
    };
    h.updateReplaceList = [this] { ++replaceUpdates; };
    Start(std::move(h));
  }

  // Puts a file in place whole (written elsewhere, then renamed over `path`), so that it
  // appears or changes in one step; with `writeMillis`, it comes with that write time.
  void Put(const std::string& path, const std::string& content,
           std::optional<int64_t> writeMillis = std::nullopt) {
    const std::string staged = elsewhere / "staged";
    WriteFile(staged, content);
    if (writeMillis) {
      ASSERT_TRUE(SetLastWriteMillis(staged, *writeMillis));
    }
    fs::rename(staged, path);
  }

  // Returns once the monitor has looked at every change made in the program folder so far: it
  // reports a new replacement file, and it looks at the folder's changes in order.
  void Settle() {
    const int before = replaceUpdates.load();
    Put(dir / kDevReplaceIniFile, "[REPLACE]\r\n");
    ASSERT_TRUE(WaitUntil([&] { return replaceUpdates.load() > before; }, 10000));
  }

  // Waits until a settings reload has found `content` in the file.
  bool WaitReloaded(const std::string& content) {
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(reloadedMu);
          return reloaded == content;
        },
        10000);
  }

  void OnTimer() {
    timer.SetEnabled(false);
    const uint32_t bits = pending.exchange(0);
    if (bits & 1) ++deviceRescans;
    if (bits & 4) ++passwordRescans;
  }

  ScratchDir dir;
  ScratchDir elsewhere;
  Settings settings;
  MainLoop loop;
  Timer timer;
  std::thread loopThread;
  std::atomic<uint32_t> pending{0};
  std::atomic<int> deviceRescans{0};
  std::atomic<int> passwordRescans{0};
  std::atomic<int> reloads{0};
  std::atomic<int> replaceUpdates{0};
  std::mutex reloadedMu;
  std::string reloaded;  // the settings file as the last reload found it
  std::unique_ptr<DirMonitor> monitor;
  uint32_t rescanMs = 0;
};

TEST(DirMonitorConcurrencyTest, BurstOfChangesGivesOneRescan) {
  MonitorRig rig;
  rig.Start();
  EXPECT_TRUE(rig.monitor->SlotWatched(DirMonitor::kSlotDBF));
  EXPECT_TRUE(rig.monitor->SlotWatched(DirMonitor::kSlotProgram));
  EXPECT_TRUE(rig.monitor->SlotWatched(DirMonitor::kSlotPasswords));
  EXPECT_FALSE(rig.monitor->SlotWatched(DirMonitor::kSlotRedirect));

  const std::string dbf = rig.settings.DBFDir;
  WriteTree(dbf + "a.dbf", "1");
  WriteTree(dbf + "sub/b.atg", "2");
  fs::rename(dbf + "a.dbf", dbf + "c.dbf");
  WriteTree(dbf + "c.dbf", "3");  // saved in place
  fs::permissions(dbf + "sub/b.atg", fs::perms::owner_write, fs::perm_options::remove);
  ASSERT_TRUE(WaitUntil([&] { return rig.deviceRescans.load() == 1; }, 10000));
  // Two timer intervals later there has been no second rescan.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(rig.deviceRescans, 1);
  EXPECT_EQ(rig.passwordRescans, 0);

  // A folder created while the monitor runs is watched as well, and so is the Passwords tree.
  WriteTree(dbf + "sub/deeper/d.atg", "4");
  ASSERT_TRUE(WaitUntil([&] { return rig.deviceRescans.load() == 2; }, 10000));
  WriteTree(dbf + "sub/deeper/d.atg", "5");
  ASSERT_TRUE(WaitUntil([&] { return rig.deviceRescans.load() == 3; }, 10000));
  WriteTree(rig.settings.PasswordsDir + "x/12345.psw", "pw");
  ASSERT_TRUE(WaitUntil([&] { return rig.passwordRescans.load() == 1; }, 10000));
}

// Folders that were there before the monitor started are watched as deeply as new ones.
TEST(DirMonitorConcurrencyTest, ChangesInSubfoldersThatExistedAtStartAreSeen) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine reports no changes inside subfolders that existed before a watch "
                    "with subfolders started";
  }
  MonitorRig rig;
  const std::string dbf = rig.settings.DBFDir;
  WriteTree(dbf + "old/deeper/a.atg", "1");
  rig.Start();
  WriteTree(dbf + "old/deeper/a.atg", "2");  // saved in place
  ASSERT_TRUE(WaitUntil([&] { return rig.deviceRescans.load() == 1; }, 10000));
  WriteTree(dbf + "old/b.dbf", "3");  // a new file
  ASSERT_TRUE(WaitUntil([&] { return rig.deviceRescans.load() == 2; }, 10000));
}

TEST(DirMonitorConcurrencyTest, SettingsAndReplacementFilesAreHandledAtOnce) {
  MonitorRig rig;
  const std::string config = rig.settings.ConfigFile;
  const std::string replace = rig.dir / "DevReplace.ini";
  // Both files exist with an old time when the monitor starts.
  for (const std::string& f : {config, replace}) {
    WriteFile(f, "[X]\r\n");
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  std::atomic<int> reloads{0};
  std::atomic<int> replaceUpdates{0};
  std::mutex errorsMu;
  std::vector<std::string> errors;
  DirMonitor::Handlers h;
  h.reloadSettings = [&] {
    ++reloads;
    throw std::runtime_error("cannot write");
  };
  h.updateReplaceList = [&] { ++replaceUpdates; };
  h.reportError = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(errorsMu);
    errors.push_back(text);
  };
  rig.Start(std::move(h));

  // Saved in place: no attribute changes, only a newer last-write time.
  WriteFile(config, "[LOG]\r\nLogLevel=1\r\n");
  ASSERT_TRUE(WaitUntil([&] { return reloads.load() >= 1; }, 10000));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(errorsMu);
        return !errors.empty();
      },
      10000));
  {
    std::lock_guard<std::mutex> lock(errorsMu);
    EXPECT_EQ(errors[0], "Исключение в TDirMonitor::Execute.cannot write");
  }

  // The monitor goes on after the failed reload. Replacement files are put in place whole, so
  // that each step is one change.
  rig.Put(replace, "[REPLACE]\r\n1=2\r\n");
  ASSERT_TRUE(WaitUntil([&] { return replaceUpdates.load() == 1; }, 10000));
  DeleteFile(replace);
  ASSERT_TRUE(WaitUntil([&] { return replaceUpdates.load() == 2; }, 10000));
  rig.Put(replace, "[REPLACE]\r\n");
  ASSERT_TRUE(WaitUntil([&] { return replaceUpdates.load() == 3; }, 10000));
  ExpectReloadsOfSaves(reloads, 1);
  // Files in the program folder never ask for a rescan of the lists.
  EXPECT_EQ(rig.pending, 0u);
  EXPECT_EQ(rig.deviceRescans, 0);
}

TEST(DirMonitorConcurrencyTest, SavesWithinOneClockStepAreEachSeen) {
  MonitorRig rig;
  const std::string config = rig.settings.ConfigFile;
  WriteFile(config, "[LOG]\r\n");
  ASSERT_TRUE(SetLastWriteMillis(config, kClockStep - 2000));
  rig.StartCounting();

  // Both saves leave the same write time; only the size (and the change time) tell them apart.
  SaveInPlaceAt(config, "[LOG]\r\nLogLevel=1\r\n", kClockStep);
  ASSERT_TRUE(rig.WaitReloaded("[LOG]\r\nLogLevel=1\r\n"));
  SaveInPlaceAt(config, "[LOG]\r\nLogLevel=1\r\nWriteLog=0\r\n", kClockStep);
  ASSERT_TRUE(rig.WaitReloaded("[LOG]\r\nLogLevel=1\r\nWriteLog=0\r\n"));
  rig.Settle();
  ExpectReloadsOfSaves(rig.reloads, 2);
}

TEST(DirMonitorConcurrencyTest, SettingsFileWithWriteTimeZeroIsWatched) {
  MonitorRig rig;
  const std::string config = rig.settings.ConfigFile;
  WriteFile(config, "[LOG]\r\n");
  ASSERT_TRUE(SetLastWriteMillis(config, 0));
  rig.StartCounting();

  WriteFile(config, "[LOG]\r\nLogLevel=1\r\n");
  ASSERT_TRUE(rig.WaitReloaded("[LOG]\r\nLogLevel=1\r\n"));
}

TEST(DirMonitorConcurrencyTest, SettingsFileIsReloadedOnlyWhenItIsThere) {
  // A settings file that goes is not reloaded, and one that comes back is. One that was missing
  // when the monitor started is never reloaded, not even once it appears.
  for (const bool presentAtStart : {true, false}) {
    SCOPED_TRACE(presentAtStart ? "present at start" : "missing at start");
    MonitorRig rig;
    const std::string config = rig.settings.ConfigFile;
    if (presentAtStart) WriteFile(config, "[LOG]\r\n");
    rig.StartCounting();
    if (presentAtStart) {
      ASSERT_TRUE(DeleteFile(config).ok());
      rig.Settle();
      EXPECT_EQ(rig.reloads, 0);
    }
    rig.Put(config, "[LOG]\r\nLogLevel=1\r\n");
    rig.Settle();
    EXPECT_EQ(rig.reloads, presentAtStart ? 1 : 0);
  }
}

TEST(DirMonitorConcurrencyTest, ReplacementFileThatAppearsChangesAndGoesIsReloadedEachTime) {
  MonitorRig rig;
  const std::string config = rig.settings.ConfigFile;
  const std::string replace = rig.dir / kDevReplaceIniFile;
  WriteFile(config, "[LOG]\r\n");
  rig.StartCounting();

  rig.Put(replace, "[REPLACE]\r\n1=2\r\n", kClockStep);
  ASSERT_TRUE(WaitUntil([&] { return rig.replaceUpdates.load() == 1; }, 10000));
  SaveInPlaceAt(replace, "[REPLACE]\r\n1=2\r\n3=4\r\n", kClockStep);
  ASSERT_TRUE(WaitUntil([&] { return rig.replaceUpdates.load() >= 2; }, 10000));
  // Where a save in place may be reported as two changes, the second one comes in before the
  // file is deleted.
  if (kReloadsPerSave > 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int afterSave = rig.replaceUpdates.load();
  ExpectReloadsOfSaves(afterSave - 1, 1);
  ASSERT_TRUE(DeleteFile(replace).ok());
  ASSERT_TRUE(WaitUntil([&] { return rig.replaceUpdates.load() == afterSave + 1; }, 10000));
  // A settings save is looked at after all of the above: no state was reported twice.
  WriteFile(config, "[LOG]\r\nLogLevel=1\r\n");
  ASSERT_TRUE(rig.WaitReloaded("[LOG]\r\nLogLevel=1\r\n"));
  EXPECT_EQ(rig.replaceUpdates, afterSave + 1);
}

// Changes no notification reports (here: a device folder that was missing when the monitor
// started has no watch) are found by the rescan, each kind of change once, and a rescan that
// finds nothing changed requests nothing.
TEST(DirMonitorConcurrencyTest, RescanFindsChangesThatNoNotificationReports) {
  MonitorRig rig(20);
  rig.rescanMs = 50;
  fs::remove_all(rig.settings.DBFDir);
  rig.Start();
  ASSERT_FALSE(rig.monitor->SlotWatched(DirMonitor::kSlotDBF));

  const auto expectRescanAfter = [&](const char* what, const std::function<void()>& change) {
    const int before = rig.deviceRescans.load();
    change();
    EXPECT_TRUE(WaitUntil([&] { return rig.deviceRescans.load() > before; }, 10000)) << what;
  };
  const std::string table = JoinPath(rig.settings.DBFDir, "fleet.dbf");
  expectRescanAfter("folder and file appear", [&] {
    ForceDirectories(rig.settings.DBFDir);
    rig.Put(table, "1234", kClockStep);
  });
  expectRescanAfter("same size, new write time",
                    [&] { SaveInPlaceAt(table, "5678", kClockStep + 1000); });
  expectRescanAfter("file renamed",
                    [&] { fs::rename(table, JoinPath(rig.settings.DBFDir, "b.dbf")); });
  expectRescanAfter("file deleted", [&] { fs::remove(JoinPath(rig.settings.DBFDir, "b.dbf")); });

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int settled = rig.deviceRescans.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ten rescans
  EXPECT_EQ(rig.deviceRescans.load(), settled);
  EXPECT_EQ(rig.passwordRescans.load(), 0);
}

// A change the notifications report is not requested a second time by the next rescan.
TEST(DirMonitorConcurrencyTest, RescanDoesNotRepeatWhatANotificationReported) {
  MonitorRig rig(20);
  rig.rescanMs = 300;
  rig.Start();
  ASSERT_TRUE(rig.monitor->SlotWatched(DirMonitor::kSlotPasswords));
  // Put in place whole: one notification.
  rig.Put(JoinPath(rig.settings.PasswordsDir, "disp.psw"), "x");
  ASSERT_TRUE(WaitUntil([&] { return rig.passwordRescans.load() > 0; }, 10000));
  // Windows may report the new file a second time (its times), a moment later.
  if (kReloadsPerSave > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int reported = rig.passwordRescans.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // two rescans
  EXPECT_EQ(rig.passwordRescans.load(), reported);
}

}  // namespace
}  // namespace orbitrace::test
