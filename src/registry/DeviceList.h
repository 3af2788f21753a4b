// The device list: which controllers this server serves. Rebuilt on the main thread from the
// DBF folder tree, written out as Devices.txt, and looked up by the connection threads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/Metrics.h"
#include "core/Settings.h"
#include "logging/Journal.h"
#include "registry/DeviceSources.h"
#include "registry/Layout.h"
#include "registry/SerialList.h"

namespace orbitrace {

class TDeviceList {
 public:
  // `settings` gives DBFDir and ProgramDir; `requestRetry` asks for the update again one timer
  // interval later (the owner sets its request bit and restarts its rescan timer). A rebuild
  // put in place is counted in `metrics` when given.
  TDeviceList(const TSettings& settings, const MutexSlot& listMutex, const MutexSlot& updateMutex,
              TJournal& journal, std::function<void()> requestRetry, TMetrics* metrics = nullptr);

  // Rebuilds the list from the DBF tree and writes Devices.txt (main thread).
  void UpdateDeviceList();
  // Whether UpdateDeviceList() is running (main thread).
  bool Busy() const { return busy_; }
  // Whether `serial` is served; false also when the list cannot be had within 2000 ms. Any
  // thread.
  bool IsDeviceServed(uint32_t serial) const;
  // Empties the list (service stop and destruction).
  void Clear();
  // A copy of the list (tests and tools).
  std::vector<TGSMEntry> Snapshot() const;

 private:
  void WriteDevicesFile(const std::vector<TGSMEntry>& entries) const;

  const TSettings& settings_;
  const MutexSlot& updateMutex_;
  TJournal& journal_;
  bool busy_ = false;
  std::function<void()> requestRetry_;
  TMetrics* metrics_;
  TSortedSerialList<TGSMEntry> list_;
};

}  // namespace orbitrace
