// Test support that exists on Linux only: the server executable started from the tests (the
// Linux build, or, when ORBITRACE_SERVER_EXE names a Windows build of it, that .exe under Wine
// with the caller's WINEPREFIX).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "TestSupport.h"

namespace orbitrace::test {

namespace {
constexpr const char* kWineLoader = "/usr/lib/wine/wine64";

std::string WindowsExe() {
  const char* exe = std::getenv("ORBITRACE_SERVER_EXE");
  return exe != nullptr ? exe : "";
}

// Wine prints nothing of its own, and a Windows server needs a prefix of its own: without
// WINEPREFIX the first run would create ~/.wine.
void CheckWineEnvironment() {
  if (std::getenv("WINEPREFIX") == nullptr)
    throw std::runtime_error("ORBITRACE_SERVER_EXE is set but WINEPREFIX is not");
  setenv("WINEDEBUG", "-all", 0);
}

// Wraps `s` in single quotes for the shell.
std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
// In a child before exec: output and errors into `out`, input from /dev/null; every other
// descriptor is close-on-exec.
void RedirectStandardFiles(const std::string& out) {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  const int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullIn >= 0) dup2(nullIn, 0);
}
}  // namespace

bool ServerIsWindowsExe() {
  return !WindowsExe().empty();
}

std::string ServerPath(const std::string& path) {
  if (!ServerIsWindowsExe()) return path;
  // Wine's drive Z: is the Linux root.
  std::string out = "Z:";
  for (char c : path) out += c == '/' ? '\\' : c;
  return out;
}

bool WindowsServerIgnoresReadOnly() {
  return ServerIsWindowsExe() && geteuid() == 0;
}

char ServerPathDelim() {
  return ServerIsWindowsExe() ? '\\' : '/';
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ServerProcess::Start(const std::string& programDir, uint64_t fileSizeLimit) {
  const std::string out = programDir + "/server.out";
  const std::string prefix = IpcPrefix();
  const std::string exe = WindowsExe();
  const std::string dirArg = ServerPath(programDir);
  if (!exe.empty()) CheckWineEnvironment();
  pid_ = fork();
  if (pid_ == 0) {
    setenv("ORBITRACE_IPC_PREFIX", prefix.c_str(), 1);
    // An ignored signal stays ignored across exec: a test that ignored SIGXFSZ must not hide
    // how the server itself meets the file-size limit. The stop signals reach the server
    // whatever this thread blocked.
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    if (fileSizeLimit != 0) {
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (openFileLimit_ != 0) {
      const rlimit limit{static_cast<rlim_t>(openFileLimit_), static_cast<rlim_t>(openFileLimit_)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    // Only the three standard descriptors reach the server.
    RedirectStandardFiles(out);
    std::vector<char*> argv;
    if (!exe.empty()) {
      argv = {const_cast<char*>(kWineLoader), const_cast<char*>(exe.c_str())};
    } else {
      for (const std::string& w : launcher_) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(const_cast<char*>(ORBITRACE_SERVER_PATH));
    }
    for (const char* w : {"run", "--program-dir", dirArg.c_str()})
      argv.push_back(const_cast<char*>(w));
    for (const std::string& w : runArguments_) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

void ServerProcess::StartProgram(const std::vector<std::string>& argv, const std::string& outFile) {
  std::vector<char*> words;
  for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    RedirectStandardFiles(outFile);
    execvp(words[0], words.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

void ServerProcess::Signal(int sig) {
  if (pid_ <= 0) return;
  // Wine hands SIGINT to a console program as a Ctrl+C event, which the Windows server takes
  // as the stop request; SIGTERM would end the Wine process at once.
  if (ServerIsWindowsExe() && sig == SIGTERM) sig = SIGINT;
  kill(pid_, sig);
}

::testing::AssertionResult ServerProcess::StartAnswering(const std::string& programDir,
                                                         int timeoutMs) {
  Start(programDir);
  if (WaitUntil([] { return RunServerCommand("status").status == 0; }, timeoutMs))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the server did not answer status; it printed:\n"
                                       << ReadFile(programDir + "/server.out");
}

int ServerProcess::WaitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
  if (!ended) return -1;
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string ServerCommand(const std::string& args) {
  const std::string exe = WindowsExe();
  if (exe.empty()) return std::string(ORBITRACE_SERVER_PATH) + " " + args;
  CheckWineEnvironment();
  return std::string(kWineLoader) + " " + ShellQuoted(exe) + " " + args;
}

CommandResult RunCommand(const std::string& commandLine) {
  CommandResult result;
  FILE* p = popen(commandLine.c_str(), "r");
  if (p == nullptr) return result;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  const int status = pclose(p);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

CommandResult RunServerCommand(const std::string& args) {
  CommandResult result = RunCommand(ServerCommand(args) + " 2>/dev/null </dev/null");
  // A Windows program's text output ends its lines with CR LF.
  if (ServerIsWindowsExe()) {
    std::string lf;
    for (size_t i = 0; i < result.out.size(); ++i) {
      if (!(result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n'))
        lf += result.out[i];
    }
    result.out = lf;
  }
  return result;
}

}  // namespace orbitrace::test
