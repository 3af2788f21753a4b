// A preload for tests that shows a process another list of mounted file systems:
//   ORBITRACE_MOUNTINFO=FILE   every open of /proc/self/mountinfo opens FILE instead,
// so that a test can place a folder on a file system of any type and options (and let what the
// server reads at that mount point be the test's own files). Every other open goes to the C
// library unchanged.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// The path to open in place of `path`.
const char* Replaced(const char* path) {
  const char* fake = std::getenv("ORBITRACE_MOUNTINFO");
  if (fake == nullptr || *fake == '\0' || path == nullptr) return path;
  return std::strcmp(path, "/proc/self/mountinfo") == 0 ? fake : path;
}

// Whether an open with these flags passes a mode.
bool TakesMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define ORBITRACE_FAKE_MOUNTS_OPEN(name)                           \
  extern "C" int name(const char* path, int flags, ...) {          \
    mode_t mode = 0;                                               \
    if (TakesMode(flags)) {                                        \
      va_list args;                                                \
      va_start(args, flags);                                       \
      mode = static_cast<mode_t>(va_arg(args, int));               \
      va_end(args);                                                \
    }                                                              \
    const auto real = Real<int (*)(const char*, int, ...)>(#name); \
    if (real == nullptr) {                                         \
      errno = ENOSYS;                                              \
      return -1;                                                   \
    }                                                              \
    return real(Replaced(path), flags, mode);                      \
  }

#define ORBITRACE_FAKE_MOUNTS_OPENAT(name)                              \
  extern "C" int name(int dir, const char* path, int flags, ...) {      \
    mode_t mode = 0;                                                    \
    if (TakesMode(flags)) {                                             \
      va_list args;                                                     \
      va_start(args, flags);                                            \
      mode = static_cast<mode_t>(va_arg(args, int));                    \
      va_end(args);                                                     \
    }                                                                   \
    const auto real = Real<int (*)(int, const char*, int, ...)>(#name); \
    if (real == nullptr) {                                              \
      errno = ENOSYS;                                                   \
      return -1;                                                        \
    }                                                                   \
    return real(dir, Replaced(path), flags, mode);                      \
  }

ORBITRACE_FAKE_MOUNTS_OPEN(open)
ORBITRACE_FAKE_MOUNTS_OPEN(open64)
ORBITRACE_FAKE_MOUNTS_OPENAT(openat)
ORBITRACE_FAKE_MOUNTS_OPENAT(openat64)
