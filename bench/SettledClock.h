// The clock the benchmarks' connections run on: the system clock, read the settle time of the
// remembered device files ahead. The password.txt and lastposition.bin files a benchmark writes
// just before it measures so count as settled at once, as a fleet's files (days old) do, and
// the measurement needs no wait for them. Only the dates of the connections move by those few
// seconds; the tick counter is the system's.
#pragma once

#include <cstdint>

#include "core/FileHeadCache.h"
#include "platform/Clock.h"

namespace orbitrace::bench {

class SettledClock final : public Clock {
 public:
  uint32_t TickCount() const override { return SystemClock::Instance().TickCount(); }
  int64_t UnixMillis() const override {
    return SystemClock::Instance().UnixMillis() + FileHeadCache::kSettleMillis;
  }
};

}  // namespace orbitrace::bench
