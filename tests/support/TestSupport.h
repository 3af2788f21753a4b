// Helpers shared by the tests: scratch folders, file reading, a controllable clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Loopback.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace orbitrace::test {

// A fresh empty folder in the temporary folder, removed with everything in it when the object
// dies.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return JoinPath(path_, name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The number after `"key":` in a JSON text whose keys are unique (the tools' summaries), or -1.
double JsonNumber(const std::string& json, const std::string& key);
void WriteFile(const std::string& path, const std::string& content);

// Clock whose time and tick counter the test sets.
class FakeClock : public Clock {
 public:
  uint32_t TickCount() const override { return tick.load(); }
  int64_t UnixMillis() const override { return millis.load(); }
  // Sets the wall clock to a local date and time.
  void SetLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
  std::atomic<uint32_t> tick{0};
  std::atomic<int64_t> millis{0};
};

// The later of the change and write times of the file at `path`, in milliseconds rounded up
// (0 when it has none): a clock that reads the settle time past this sees the file as settled.
int64_t LatestFileTimeMillis(const std::string& path);

// Unique name prefix for the named mutexes of this test process.
std::string UniqueIpcPrefix();
// True when a named mutex with this full name (prefix included) exists now.
bool NamedMutexExists(const std::string& fullName);

// False where opening a read-only file for writing succeeds all the same: Wine keeps the
// attribute as a permission bit, which root ignores. Tried once on a file of its own.
bool ReadOnlyRefusesWriters();
#define ORBITRACE_SKIP_UNLESS_READ_ONLY_REFUSES_WRITERS()                                    \
  if (!::orbitrace::test::ReadOnlyRefusesWriters())                                          \
  GTEST_SKIP() << "under Wine as root the read-only attribute does not refuse writers; run " \
                  "as a normal user to test this"

// True when these tests run as a Windows build under Wine (which exports wine_get_version from
// its ntdll), where a few system figures are stubs.
bool RunningUnderWine();

// Sets (or, with nullptr, removes) an environment variable of this process.
void SetEnv(const char* name, const char* value);

#ifdef _WIN32
// Windows gives a process no file-size limit, so the tests that make a write fail with one
// are skipped there.
#define ORBITRACE_SKIP_WITHOUT_FILE_SIZE_LIMIT() \
  GTEST_SKIP() << "Windows has no per-process file size limit to make a write fail"

// Never applied: the tests that would use it are skipped first.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t) {}
  bool applied() const { return false; }
};
#else
#define ORBITRACE_SKIP_WITHOUT_FILE_SIZE_LIMIT() static_cast<void>(0)

// While it lives, files of this process may not grow beyond `bytes`, and a write that would
// cross the limit fails (EFBIG) instead of raising SIGXFSZ: a real failing write.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool applied() const { return applied_; }

 private:
  uint64_t old_ = 0;
  bool applied_ = false;
};
#endif

}  // namespace orbitrace::test

namespace orbitrace::test {

#ifndef _WIN32
// The integration tests start the server executable from Linux: the Linux build, or the
// Windows build under Wine when ORBITRACE_SERVER_EXE names its .exe (with WINEPREFIX set).
bool ServerIsWindowsExe();
// A path of this machine as the server takes it (under Wine "Z:" and backslashes).
std::string ServerPath(const std::string& path);
// The separator the server puts into the paths it writes.
char ServerPathDelim();
// The shell command that runs the server executable with `args`.
std::string ServerCommand(const std::string& args);

// Wine keeps the read-only attribute as Unix permission bits, so a server run as root under Wine
// can write a read-only file, which Windows refuses: true when the tests meet that case.
bool WindowsServerIgnoresReadOnly();
inline constexpr const char* kWineReadOnlyAsRoot =
    "under Wine as root a read-only file can be written; run as a normal user to test this";

// Skips a test whose subject exists only in the Linux build when the server is the .exe.
#define ORBITRACE_SKIP_FOR_WINDOWS_SERVER(reason) \
  if (::orbitrace::test::ServerIsWindowsExe()) GTEST_SKIP() << (reason)

// The server executable run in a scratch program folder, for integration tests.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();  // kills the process if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `orbitrace-server run --program-dir programDir` with ORBITRACE_IPC_PREFIX set to
  // this test process's prefix. Output goes to programDir/server.out. The server starts with
  // the default action for SIGXFSZ whatever this process does with it, and with a soft
  // file-size limit (RLIMIT_FSIZE) of `fileSizeLimit` bytes unless that is 0.
  void Start(const std::string& programDir, uint64_t fileSizeLimit = 0);
  // Makes the next Start give the server at most `count` open descriptors (soft and hard
  // RLIMIT_NOFILE, so that the server cannot raise it); 0 leaves the limit as it is.
  void LimitOpenFiles(uint64_t count) { openFileLimit_ = count; }
  // Starts the server as Start does and waits up to `timeoutMs` until it answers `status`;
  // a failure carries what the server printed.
  ::testing::AssertionResult StartAnswering(const std::string& programDir, int timeoutMs = 10000);
  // Runs the server with these words in front of its command line from the next Start on, for
  // example a wrapper that injects faults (the Linux build only; found through PATH).
  void SetLauncher(std::vector<std::string> words) { launcher_ = std::move(words); }
  // Gives the server ORBITRACE_IPC_PREFIX = IpcPrefix() from the next Start on: with a suffix of
  // its own, two servers of one test run side by side.
  void SetIpcSuffix(std::string suffix) { ipcSuffix_ = std::move(suffix); }
  // Puts these words after `run --program-dir DIR` from the next Start on (--quiet, say).
  void SetRunArguments(std::vector<std::string> words) { runArguments_ = std::move(words); }
  std::string IpcPrefix() const { return UniqueIpcPrefix() + ipcSuffix_; }
  // Starts another program instead (`argv`, found through PATH), its output into `outFile`;
  // Signal, WaitExit and the destructor act on it as on the server. It is killed when this test
  // process dies.
  void StartProgram(const std::vector<std::string>& argv, const std::string& outFile);
  // Sends a signal (default SIGTERM). For the Windows server under Wine, SIGTERM is sent as
  // SIGINT, which Wine hands to it as Ctrl+C: its stop request.
  void Signal(int sig = 15);
  // Waits up to `timeoutMs` for the process to end; its exit status, or -1 on time-out, or
  // 128 + signal number when a signal ended it.
  int WaitExit(int timeoutMs);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::vector<std::string> launcher_;
  uint64_t openFileLimit_ = 0;
  std::string ipcSuffix_;
  std::vector<std::string> runArguments_;
};
#endif

// Polls `condition` every 20 ms for up to `timeoutMs`; true as soon as it holds.
template <typename F>
bool WaitUntil(F condition, int timeoutMs);

// Writes programDir/OrbitraceServer.ini with the two ports and the log level, and `common`
// (lines that each end in CR LF) in its COMMON section.
void WritePortsConfig(const std::string& programDir, uint16_t dispatcherPort, uint16_t wifiPort,
                      int logLevel = 2, const std::string& common = "");
// The journal's lines (UTF-8) without their time stamps.
std::vector<std::string> JournalLines(const std::string& programDir);
// Whether the server of `programDir` has put a device list in place: its journal says a rebuild
// finished. Devices.txt is written a moment before the list is swapped in, so its appearing is
// not enough.
bool DeviceListInPlace(const std::string& programDir);
// Every file of a log channel ("DispLog", "WiFiLog") in programDir/Logs, as UTF-8.
std::string ChannelLog(const std::string& programDir, const std::string& channel);

// A TCP client socket connected to 127.0.0.1:port, retrying every 20 ms for up to `timeoutMs`
// while nobody listens yet (0: one try); closed when the object dies.
class LoopbackClient {
 public:
  explicit LoopbackClient(uint16_t port, int timeoutMs = 0);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  LoopbackFd fd() const { return fd_; }
  // The client's own port, as the server sees it.
  uint16_t localPort() const;
  void Close();

  // Sends every byte; false when that failed.
  bool Send(const std::string& bytes);
  // Reads exactly `n` bytes, or what arrived before the peer closed or `timeoutMs` ran out.
  std::string Read(size_t n, int timeoutMs = 5000);
  // Everything until the peer closes the connection.
  std::string ReadAll();
  // True when the server closed the connection within `timeoutMs` (pending bytes are dropped).
  bool ClosedByPeer(int timeoutMs = 5000);
  // True when nothing arrives for `ms` (and the connection is still open).
  bool Quiet(int ms);

 private:
  LoopbackFd fd_ = -1;
};

#ifndef _WIN32
// Runs the server executable with `args` (this test process's IPC prefix); its exit status and
// what it printed on standard output (lines end with LF, also from the Windows server).
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult RunServerCommand(const std::string& args);
// Runs a shell command line; its exit status and standard output.
CommandResult RunCommand(const std::string& commandLine);
#endif

}  // namespace orbitrace::test

#include <chrono>
#include <thread>

template <typename F>
bool orbitrace::test::WaitUntil(F condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
