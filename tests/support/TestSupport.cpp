/*
 * Helpers shared by the tests: scratch folders that are deleted with all their contents, binary
 * file reads and writes on UTF-8 paths, a fake clock set from local time, and platform probes for
 * Wine, read-only files and named mutexes. It also reads the server's config, journal and channel
 * logs, and provides a loopback TCP client whose reads are limited by time. A static object sets
 * ORBITRACE_IPC_PREFIX to the per-process prefix when the program starts. On Linux it deletes the
 * /dev/shm objects with that prefix when the process ends, so objects built with UniqueIpcPrefix()
 * and server commands run by the tests share one namespace.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/FileSystem.h"

#ifdef _WIN32
#include "platform/win32/WinApi.h"
#else
#include <unistd.h>
#endif

namespace orbitrace::test {

namespace {
// A UTF-8 path as the standard library's path type (on Windows a narrow path would be taken in
// the ANSI code page).
std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

unsigned long ProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}
}  // namespace

ScratchDir::ScratchDir() {
  static std::atomic<unsigned> counter{0};
  // Each name combines the process id, a per-process counter and the seconds modulo 100000, so
  // parallel test processes and successive folders of one process differ. A create_directory that
  // fails moves on to the next counter value, up to 1000 tries before throwing.
  const std::string temp = ExcludeTrailingSlashes(Utf8(std::filesystem::temp_directory_path()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate =
        JoinPath(temp, "orbitrace-test-" + std::to_string(ProcessId()) + "-" +
                           std::to_string(counter.fetch_add(1)) + "-" +
                           std::to_string(std::time(nullptr) % 100000));
    std::error_code ec;
    if (std::filesystem::create_directory(FsPath(candidate), ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch folder in " + temp);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  const std::filesystem::path root = FsPath(path_);
  // Read-only files are removed too: give the owner write permission back first.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner permissions are added to every entry, folders included, so remove_all can enter and
    // delete them. Errors go into ec and are ignored, which keeps the destructor from throwing.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(root, ec);
}

std::string ReadFile(const std::string& path) {
  // A missing or unreadable file gives an empty string.
  std::ifstream in(FsPath(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
}

void FakeClock::SetLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A value of -1 lets mktime decide whether daylight saving applies, so the arguments are read as
  // local wall-clock time; millis is mktime's seconds times 1000.
  t.tm_isdst = -1;
  millis = static_cast<int64_t>(mktime(&t)) * 1000;
}

int64_t LatestFileTimeMillis(const std::string& path) {
  FileVersion v;
  if (!GetFileVersion(path, v)) return 0;
  // Takes the later of the change and modify times and rounds nanoseconds up to milliseconds. For
  // example, 1500000 ns gives (1500000 + 999999) / 1000000 = 2 ms. It returns 0 when the version
  // cannot be read.
  return (std::max(v.changeTimeNs, v.modifyTimeNs) + 999999) / 1000000;
}

std::string UniqueIpcPrefix() {
  return "orbitrace-test-" + std::to_string(ProcessId()) + "-";
}

bool NamedMutexExists(const std::string& fullName) {
#ifdef _WIN32
  const HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, win32::Widen(fullName).c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
#else
  // Checks for the shared-memory file of that full name under /dev/shm.
  return FileExists("/dev/shm/" + fullName);
#endif
}

bool ReadOnlyRefusesWriters() {
#ifdef _WIN32
  // Probed once per process: a scratch file is marked read-only and opened for writing. If marking
  // it read-only fails, the answer is true.
  static const bool refuses = [] {
    ScratchDir dir;
    const std::string path = dir / "read-only";
    WriteFile(path, "x");
    if (!SetReadOnly(path, true)) return true;
    File f;
    return !f.Open(path, Access::Write, Share::ReadWrite, Disposition::OpenExisting);
  }();
  return refuses;
#else
  return true;  // the platform layer refuses it itself, whoever runs the tests
#endif
}

bool RunningUnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

namespace {
// Every test process uses its own mutex names (on Linux it also removes the shared-memory
// objects behind them when it ends). The objects a test builds are handed UniqueIpcPrefix();
// the environment variable is for the server commands it runs.
struct IpcPrefixSetter {
  IpcPrefixSetter() { SetEnv("ORBITRACE_IPC_PREFIX", UniqueIpcPrefix().c_str()); }
  ~IpcPrefixSetter() {
#ifndef _WIN32
    std::error_code ec;
    const std::string prefix = UniqueIpcPrefix();
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path(), ec);
    }
#endif
  }
} g_prefixSetter;
}  // namespace

}  // namespace orbitrace::test

#include "platform/TextCodec.h"

namespace orbitrace::test {

double JsonNumber(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = json.find(quoted);
  // Gives -1 when the key is absent. Otherwise stod parses the number after the colon and stops at
  // the comma or brace; "a":12.5, gives 12.5. A non-number there makes stod throw.
  return at == std::string::npos ? -1 : std::stod(json.substr(at + quoted.size()));
}

void WritePortsConfig(const std::string& programDir, uint16_t dispatcherPort, uint16_t wifiPort,
                      int logLevel, const std::string& common) {
  // Lines end in CR LF. `common` is placed inside [COMMON], so it must end each of its lines with
  // CR LF itself. Ports 2224 and 2225 give "[COMMON]\r\nDispatcherPort=2224\r\nWiFiPort=2225\r\n"
  // before `common`.
  WriteFile(JoinPath(programDir, "OrbitraceServer.ini"),
            "[COMMON]\r\nDispatcherPort=" + std::to_string(dispatcherPort) +
                "\r\nWiFiPort=" + std::to_string(wifiPort) + "\r\n" + common +
                "[LOG]\r\nLogLevel=" + std::to_string(logLevel) + "\r\n");
}

bool DeviceListInPlace(const std::string& programDir) {
  const std::vector<std::string> lines = JournalLines(programDir);
  // Looks for the journal line reporting that the device list update finished, after the time
  // stamp is removed.
  return std::find(lines.begin(), lines.end(), "Обновление списка приборов завершено.") !=
         lines.end();
}

std::vector<std::string> JournalLines(const std::string& programDir) {
  std::vector<std::string> lines;
  std::istringstream in(
      Cp1251ToUtf8(ReadFile(JoinPath(JoinPath(programDir, "Logs"), "Orbitraceserver.log"))));
  std::string line;
  while (std::getline(in, line)) {
    // getline splits on LF only, so the CR of each CR LF is dropped here. Lines shorter than 22
    // characters are kept whole.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "[dd.mm.yyyy hh:mm:ss] " is 22 characters.
    lines.push_back(line.size() >= 22 ? line.substr(22) : line);
  }
  return lines;
}

std::string ChannelLog(const std::string& programDir, const std::string& channel) {
  std::string all;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(FsPath(JoinPath(programDir, "Logs")), ec)) {
    // Joins every file in Logs whose name starts with `channel`, in the directory's iteration
    // order. A missing Logs folder gives an empty string.
    if (Utf8(entry.path().filename()).rfind(channel, 0) == 0)
      all += Cp1251ToUtf8(ReadFile(Utf8(entry.path())));
  }
  return all;
}

LoopbackClient::LoopbackClient(uint16_t port, int timeoutMs) {
  // fd_ keeps the result of the last connect attempt, -1 if it failed, and Send, Read and
  // localPort act on that value.
  WaitUntil(
      [&] {
        fd_ = ConnectLoopback(port);
        return fd_ >= 0;
      },
      timeoutMs);
}

LoopbackClient::~LoopbackClient() {
  Close();
}

void LoopbackClient::Close() {
  if (fd_ >= 0) CloseSocket(fd_);
  fd_ = -1;
}

uint16_t LoopbackClient::localPort() const {
  sockaddr_in addr{};
  SockLen len = sizeof addr;
  // Gives 0 when the socket is closed or getsockname fails.
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool LoopbackClient::Send(const std::string& bytes) {
  // Makes only one send call, so a partial send counts as failure and is not continued.
  return fd_ >= 0 && SendSome(fd_, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
}

namespace {
// Milliseconds left until `deadline`.
long MillisLeft(std::chrono::steady_clock::time_point deadline) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count());
}
}  // namespace

std::string LoopbackClient::Read(size_t n, int timeoutMs) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Stops at n bytes, at the deadline, or when the peer closes or fails. Each wait gets only the
  // time left, so the whole read stays within timeoutMs.
  while (out.size() < n) {
    const long left = MillisLeft(deadline);
    if (left <= 0) break;
    if (WaitSocketReadable(fd_, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    // Asks for no more than is still missing, so bytes past n stay in the socket. With n = 10 and
    // 4 bytes already read, at most 6 are requested.
    const long r = ReceiveSome(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string LoopbackClient::ReadAll() {
  std::string out;
  char buf[65536];
  long r;
  while ((r = ReceiveSome(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  return out;
}

bool LoopbackClient::ClosedByPeer(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const long left = MillisLeft(deadline);
    if (left <= 0) return false;
    if (WaitSocketReadable(fd_, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    // Data that arrives is read and dropped. Only a receive returning 0 or failing after the
    // socket turned readable counts as closed, and silence until the deadline gives false.
    if (ReceiveSome(fd_, buf, sizeof buf) <= 0) return true;
  }
}

bool LoopbackClient::Quiet(int ms) {
  // True only when nothing arrived and the peer did not close within `ms`; a failed wait also
  // gives false.
  return WaitSocketReadable(fd_, ms) == 0;
}

}  // namespace orbitrace::test
