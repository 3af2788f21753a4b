// A preload for tests that changes byte-range lock requests on files below one folder:
//   ORBITRACE_NO_LOCKS_UNDER=DIR       every lock request fails with ENOLCK, as on a file system
//                                      that is mounted without lock support;
//   ORBITRACE_SLOW_LOCKS_UNDER=DIR     every request to set a lock first waits a random time of
//   ORBITRACE_SLOW_LOCKS_MAX_US=N      up to N microseconds (default 1000), which widens the
//                                      moment between opening a file and locking it.
// Everything else goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsLockRequest(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
         cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
}

bool IsSetLockRequest(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

// Whether `fd` is a file below the folder named by the environment variable `variable`.
bool Below(const char* variable, int fd) {
  const char* under = std::getenv(variable);
  if (under == nullptr || *under == '\0') return false;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t len = std::strlen(under);
  return std::strncmp(path, under, len) == 0 && (path[len] == '/' || path[len] == '\0');
}

// Sleeps a random time of up to ORBITRACE_SLOW_LOCKS_MAX_US microseconds.
void RandomPause() {
  const char* text = std::getenv("ORBITRACE_SLOW_LOCKS_MAX_US");
  const long maxMicros = text != nullptr ? std::strtol(text, nullptr, 10) : 1000;
  if (maxMicros <= 0) return;
  // A per-thread generator seeded from the clock and the thread's stack address: no shared
  // state between the server's connection threads.
  thread_local unsigned state = 0;
  if (state == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    state = (static_cast<unsigned>(now.tv_nsec) ^
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&now))) |
            1u;
  }
  const long micros = static_cast<long>(rand_r(&state) % (maxMicros + 1));
  timespec pause{micros / 1000000, (micros % 1000000) * 1000};
  nanosleep(&pause, nullptr);
}

int Forward(const char* name, int fd, int cmd, void* arg) {
  using Fcntl = int (*)(int, int, ...);
  const auto real = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, name));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, cmd, arg);
}

}  // namespace

// The C library reads the third argument as a pointer-sized word whatever the command; so does
// this.
#define ORBITRACE_LOCK_FAULTS_FCNTL(name)                                                \
  extern "C" int name(int fd, int cmd, ...) {                                            \
    va_list args;                                                                        \
    va_start(args, cmd);                                                                 \
    void* arg = va_arg(args, void*);                                                     \
    va_end(args);                                                                        \
    if (IsLockRequest(cmd) && Below("ORBITRACE_NO_LOCKS_UNDER", fd)) {                   \
      errno = ENOLCK;                                                                    \
      return -1;                                                                         \
    }                                                                                    \
    if (IsSetLockRequest(cmd) && Below("ORBITRACE_SLOW_LOCKS_UNDER", fd)) RandomPause(); \
    return Forward(#name, fd, cmd, arg);                                                 \
  }

ORBITRACE_LOCK_FAULTS_FCNTL(fcntl)
ORBITRACE_LOCK_FAULTS_FCNTL(fcntl64)
