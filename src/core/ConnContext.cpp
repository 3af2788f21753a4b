#include "core/ConnContext.h"

namespace orbitrace {

bool TDeviceFaultLimit::Allow(uint32_t serial, uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(logged_,
                [now](const auto& entry) { return TickDiff(entry.second, now) >= kPeriodMs; });
  return logged_.emplace(serial, now).second;
}

}  // namespace orbitrace
