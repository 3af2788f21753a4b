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
#include "registry/RegistryFiles.h"
#include "registry/SerialList.h"

namespace orbitrace {

class DeviceList {
 public:
  // `settings` gives DBFDir and ProgramDir; `requestRetry` asks for the update again one timer
  // interval later (the owner sets its request bit and restarts its rescan timer). A rebuild
  // put in place is counted in `metrics` when given, and so is one that put nothing in place
  // (skipped while another process holds the update, cancelled, or failed).
  DeviceList(const Settings& settings, const MutexSlot& listMutex, const MutexSlot& updateMutex,
             Journal& journal, std::function<void()> requestRetry, Metrics* metrics = nullptr);

  // Rebuilds the list from the DBF tree and writes Devices.txt (main thread). False when no new
  // list was put in place (another process holds the update, the list stayed locked, or the
  // rebuild failed): the old one stays.
  bool UpdateDeviceList();
  // Whether UpdateDeviceList() is running (main thread).
  bool Busy() const { return busy_; }
  // Whether `serial` is served; false also when the list cannot be had within 2000 ms. Any
  // thread.
  bool IsDeviceServed(uint32_t serial) const;
  // Empties the list (service stop and destruction).
  void Clear();
  // A copy of the list (tests and tools).
  std::vector<DeviceEntry> Snapshot() const;

 private:
  void WriteDevicesFile(const std::vector<DeviceEntry>& entries) const;

  const Settings& settings_;
  const MutexSlot& updateMutex_;
  Journal& journal_;
  bool busy_ = false;
  std::function<void()> requestRetry_;
  Metrics* metrics_;
  SortedSerialList<DeviceEntry> list_;
};

}  // namespace orbitrace
