// Figures of the running process for the metrics: threads, open descriptors (handles on
// Windows) and their limit, resident memory and the start time.
#pragma once

#include <cstdint>

namespace orbitrace {

struct ProcessStats {
  bool known = false;  // false when the system would not tell
  uint64_t threads = 0;
  uint64_t openFds = 0;
  // The soft limit of open descriptors (RLIMIT_NOFILE); 0 where the system sets none that
  // applies (Windows, or an unlimited one).
  uint64_t maxFds = 0;
  uint64_t residentBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

// The figures of this process now.
ProcessStats ReadProcessStats();

}  // namespace orbitrace
