/*
 * Test helpers: a scratch directory that is removed together with its contents, whole-file reads
 * and writes, a fixed clock, per-process IPC names, a forked server with its output in server.out,
 * readers for the journal and channel logs, a blocking loopback client, server commands run
 * through a shell, and a temporary file-size limit. A static object sets ORBITRACE_IPC_PREFIX
 * before any test runs and deletes this process's /dev/shm objects at exit.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/FileSystem.h"

namespace orbitrace::test {

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X's in place and creates the directory for the owner only, so tmpl
  // must be a writable array.
  char tmpl[] = "/tmp/orbitrace-test-XXXXXX";
  const char* p = mkdtemp(tmpl);
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Read-only files are removed too: give the owner write permission back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each entry, directories included, gets owner rwx before the iterator descends into it, so
    // remove_all can open and empty read-only folders.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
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
  // tm_isdst -1 lets mktime decide daylight saving for that local time; the result is epoch
  // seconds times 1000.
  t.tm_isdst = -1;
  millis = static_cast<int64_t>(mktime(&t)) * 1000;
}

int64_t LatestFileTimeMillis(const std::string& path) {
  FileVersion v;
  if (!GetFileVersion(path, v)) return 0;
  // The later of change and modify time, rounded up to whole milliseconds: 1,000,000,001 ns gives
  // 1001 ms; 0 when the file's times cannot be read.
  return (std::max(v.changeTimeNs, v.modifyTimeNs) + 999999) / 1000000;
}

std::string UniqueIpcPrefix() {
  // The process ID keeps names apart between test processes running at once; a forked child
  // calling this gets its own ID, so the prefix must be taken before fork.
  return "orbitrace-test-" + std::to_string(getpid()) + "-";
}

namespace {
// Every test process uses its own mutex names, and removes the shared-memory objects behind them
// when it ends. The objects a test builds are handed UniqueIpcPrefix(); the environment variable
// is for the server commands it runs.
struct IpcPrefixSetter {
  IpcPrefixSetter() { setenv("ORBITRACE_IPC_PREFIX", UniqueIpcPrefix().c_str(), 1); }
  ~IpcPrefixSetter() {
    std::error_code ec;
    const std::string prefix = UniqueIpcPrefix();
    // rfind(prefix, 0) == 0 is a starts-with test; only this process's shared-memory objects are
    // deleted.
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path(), ec);
    }
  }
} g_prefixSetter;
}  // namespace

}  // namespace orbitrace::test

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace orbitrace::test {

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    // SIGKILL and then waitpid, so a server still running never outlives the test and leaves no
    // zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ServerProcess::Start(const std::string& programDir, uint64_t fileSizeLimit) {
  const std::string out = programDir + "/server.out";
  const std::string prefix = UniqueIpcPrefix();
  pid_ = fork();
  if (pid_ == 0) {
    setenv("ORBITRACE_IPC_PREFIX", prefix.c_str(), 1);
    // An ignored signal stays ignored across exec: a test that ignored SIGXFSZ must not hide
    // how the server itself meets the file-size limit.
    signal(SIGXFSZ, SIG_DFL);
    if (fileSizeLimit != 0) {
      rlimit limit{};
      // Only the soft limit changes and the hard limit is kept, so a request above the hard limit
      // fails and the child exits 126.
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    // stdout and stderr both go to server.out, which is truncated on each start; if it cannot be
    // opened, the server keeps the test's streams.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(ORBITRACE_SERVER_PATH, ORBITRACE_SERVER_PATH, "run", "--program-dir", programDir.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

::testing::AssertionResult ServerProcess::StartAnswering(const std::string& programDir,
                                                         int timeoutMs) {
  Start(programDir);
  // The server counts as up once a separate status command, run with this process's IPC prefix in
  // its environment, exits 0 within the time-out.
  if (WaitUntil([] { return RunServerCommand("status").status == 0; }, timeoutMs))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the server did not answer status; it printed:\n"
                                       << ReadFile(programDir + "/server.out");
}

int ServerProcess::WaitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // With WNOHANG, waitpid returns pid_ only once the child has ended; until then the wait keeps
  // polling, and it gives -1 on time-out.
  const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
  if (!ended) return -1;
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is returned the way a shell reports it: SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace orbitrace::test

#include "platform/TextCodec.h"

namespace orbitrace::test {

void WritePortsConfig(const std::string& programDir, uint16_t dispatcherPort, uint16_t wifiPort,
                      int logLevel) {
  // Lines end in \r\n; ports 5000 and 5001 at level 2 give [COMMON], DispatcherPort=5000,
  // WiFiPort=5001, [LOG], LogLevel=2.
  WriteFile(programDir + "/OrbitraceServer.ini",
            "[COMMON]\r\nDispatcherPort=" + std::to_string(dispatcherPort) +
                "\r\nWiFiPort=" + std::to_string(wifiPort) +
                "\r\n[LOG]\r\nLogLevel=" + std::to_string(logLevel) + "\r\n");
}

std::vector<std::string> JournalLines(const std::string& programDir) {
  std::vector<std::string> lines;
  // The log is read as CP1251 and converted to UTF-8, so that tests can search it with UTF-8
  // literals.
  std::istringstream in(Cp1251ToUtf8(ReadFile(programDir + "/Logs/Orbitraceserver.log")));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "[dd.mm.yyyy hh:mm:ss] " is 22 characters.
    lines.push_back(line.size() >= 22 ? line.substr(22) : line);
  }
  return lines;
}

std::string ChannelLog(const std::string& programDir, const std::string& channel) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(programDir + "/Logs", ec)) {
    if (entry.path().filename().string().rfind(channel, 0) == 0)
      all += Cp1251ToUtf8(ReadFile(entry.path().string()));
  }
  return all;
}

LoopbackClient::LoopbackClient(uint16_t port, int timeoutMs) {
  // Retries the connect until it succeeds or timeoutMs passes, so a test may start before the
  // server listens; after a time-out fd_ stays -1.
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
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

uint16_t LoopbackClient::localPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool LoopbackClient::Send(const std::string& bytes) {
  // A single send, true only when it takes every byte; MSG_NOSIGNAL keeps a closed peer from
  // killing the test with SIGPIPE.
  return fd_ >= 0 &&
         send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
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
  while (out.size() < n) {
    // timeoutMs bounds the whole read, not each receive; on time-out, error or peer close, the
    // method returns what has arrived so far.
    const long left = MillisLeft(deadline);
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    // It never asks for more than is still missing, so bytes past n stay in the socket for the
    // next read.
    const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string LoopbackClient::ReadAll() {
  std::string out;
  char buf[65536];
  ssize_t r;
  while ((r = recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(r));
  return out;
}

bool LoopbackClient::ClosedByPeer(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const long left = MillisLeft(deadline);
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    // Data that arrives is read and dropped; only a recv of 0 or an error counts as closed.
    if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

bool LoopbackClient::Quiet(int ms) {
  pollfd p{fd_, POLLIN, 0};
  // True only if nothing arrives and the peer does not close within ms.
  return poll(&p, 1, ms) == 0;
}

CommandResult RunServerCommand(const std::string& args) {
  CommandResult result;
  const std::string command = std::string(ORBITRACE_SERVER_PATH) + " " + args + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return result;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  const int status = pclose(p);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace orbitrace::test

#include <sys/resource.h>

namespace orbitrace::test {

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of killing the test; the
  // destructor does not restore the signal.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  old_ = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  applied_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_);
  setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace orbitrace::test
