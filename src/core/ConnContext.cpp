/*
 * Locked bodies of the fault limit and the durable name set, both shared by connection threads;
 * each call holds its object's mutex for its whole run.
 */
#include "core/ConnContext.h"

namespace orbitrace {

bool DeviceFaultLimit::Allow(uint32_t serial, uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(logged_,
                [now](const auto& entry) { return TickDiff(entry.second, now) >= kPeriodMs; });
  // An existing entry keeps its first tick, so a repeat fault returns false until that minute is
  // over.
  return logged_.emplace(serial, now).second;
}

bool DurableNames::Contains(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.count(path) != 0;
}

void DurableNames::Add(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the whole set bounds its memory.
  if (paths_.size() >= kMaxEntries) paths_.clear();
  paths_.insert(path);
}

}  // namespace orbitrace
