#include "platform/ProcessStats.h"

#include "platform/win32/WinApi.h"
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

namespace orbitrace {

namespace {

// The threads of this process, counted in a system snapshot (0 when none can be taken).
uint64_t CountThreads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  uint64_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snapshot);
  return n;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  const HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  DWORD handles = 0;
  FILETIME created, exited, kernel, user;
  if (!K32GetProcessMemoryInfo(self, &memory, sizeof memory) ||
      !GetProcessHandleCount(self, &handles) ||
      !GetProcessTimes(self, &created, &exited, &kernel, &user))
    return s;
  s.residentBytes = memory.WorkingSetSize;
  s.openFds = handles;
  s.threads = CountThreads();
  // FILETIME: 100 ns steps since 1601-01-01; the Unix epoch is 11,644,473,600 s later.
  const uint64_t steps =
      (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  s.startTimeSeconds = static_cast<double>(steps) / 1e7 - 11644473600.0;
  s.known = true;
  return s;
}

}  // namespace orbitrace
