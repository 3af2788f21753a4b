// A preload for tests: every byte-range lock request on a file below the folder named by
// ORBITRACE_NO_LOCKS_UNDER fails with ENOLCK, as on a file system that is mounted without lock
// support. Everything else goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsLockRequest(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
         cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
}

// Whether `fd` is a file below ORBITRACE_NO_LOCKS_UNDER.
bool Refused(int fd) {
  const char* under = std::getenv("ORBITRACE_NO_LOCKS_UNDER");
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
#define ORBITRACE_NO_LOCKS_FCNTL(name)        \
  extern "C" int name(int fd, int cmd, ...) { \
    va_list args;                             \
    va_start(args, cmd);                      \
    void* arg = va_arg(args, void*);          \
    va_end(args);                             \
    if (IsLockRequest(cmd) && Refused(fd)) {  \
      errno = ENOLCK;                         \
      return -1;                              \
    }                                         \
    return Forward(#name, fd, cmd, arg);      \
  }

ORBITRACE_NO_LOCKS_FCNTL(fcntl)
ORBITRACE_NO_LOCKS_FCNTL(fcntl64)
