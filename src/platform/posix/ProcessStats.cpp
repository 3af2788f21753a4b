#include "platform/ProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orbitrace {

namespace {

// The whole of a small /proc file ("" when it cannot be read).
std::string ReadProcFile(const char* path) {
  std::string text;
  if (FILE* f = std::fopen(path, "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// The entries of /proc/self/fd other than "." and "..", less the one the listing itself holds.
uint64_t CountOpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n > 0 ? n - 1 : 0;
}

// The boot time in seconds since the Unix epoch ("btime" of /proc/stat), 0 when unknown.
double BootTime() {
  const std::string stat = ReadProcFile("/proc/stat");
  const size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  return std::strtod(stat.c_str() + at + 7, nullptr);
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  // /proc/self/stat: "pid (comm) state ..."; the command may hold blanks and parentheses, so
  // the fields are counted from the last ')'. After it come field 3 (state) onwards.
  const std::string stat = ReadProcFile("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  const char* p = stat.c_str() + close + 1;
  unsigned long long fields[22] = {};  // fields 3 .. 24; the state (3) is not a number
  for (int i = 3; i <= 24; ++i) {
    while (*p == ' ') ++p;
    fields[i - 3] = i == 3 ? 0 : std::strtoull(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') ++p;
  }
  const long pageSize = sysconf(_SC_PAGESIZE);
  const long ticks = sysconf(_SC_CLK_TCK);
  s.threads = fields[20 - 3];
  s.residentBytes = fields[24 - 3] * static_cast<uint64_t>(pageSize > 0 ? pageSize : 4096);
  const double boot = BootTime();
  if (boot > 0 && ticks > 0)
    s.startTimeSeconds = boot + static_cast<double>(fields[22 - 3]) / static_cast<double>(ticks);
  s.openFds = CountOpenFds();
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    s.maxFds = static_cast<uint64_t>(files.rlim_cur);
  s.known = true;
  return s;
}

}  // namespace orbitrace
