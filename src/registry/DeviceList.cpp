/*
 * Rebuilds the served-device list while holding the named update mutex, writes it out as
 * Devices.txt, and then swaps it into the SortedSerialList, which is guarded by its own mutex.
 * Lookups, clearing and snapshots go through that list, each with a fixed wait. Every rebuild
 * outcome is written to the journal and, when metrics are given, counted.
 */
#include "registry/DeviceList.h"

#include <cstdio>
#include <exception>

#include "platform/FileSystem.h"

namespace orbitrace {

// `list_` takes the list mutex. `updateMutex_` only keeps two rebuilds from running at once.
DeviceList::DeviceList(const Settings& settings, const MutexSlot& listMutex,
                       const MutexSlot& updateMutex, Journal& journal,
                       std::function<void()> requestRetry, Metrics* metrics)
    : settings_(settings),
      updateMutex_(updateMutex),
      journal_(journal),
      requestRetry_(std::move(requestRetry)),
      metrics_(metrics),
      list_(listMutex) {}

bool DeviceList::UpdateDeviceList() {
  journal_.WriteJournal("Обновление списка приборов.");
  // Set before the wait, so Busy() is already true while this call waits for the update mutex.
  busy_ = true;
  bool updated = false;
  NamedMutex* update = updateMutex_.get();
  if (!WaitAcquired(update, kDeviceUpdateWaitMs)) {
    // Another holder of the update mutex rebuilds its own list; this one stays as it was.
    journal_.WriteJournal("Обновление уже выполняется.", JournalLevel::Warning);
    if (metrics_ != nullptr) metrics_->CountRebuildFailure(RegistryList::Devices);
  } else {
    try {
      const RebuildTimer timer;
      DeviceListBuilder builder;
      ScanDeviceSources(settings_.DBFDir, "", builder);
      std::vector<DeviceEntry> entries = builder.TakeSorted();
      // The file is written before the swap, so Devices.txt holds the new list even when the swap
      // is then cancelled.
      WriteDevicesFile(entries);
      // Taken before Swap, because after it `entries` holds the old list.
      const size_t count = entries.size();
      if (list_.Swap(entries, kDeviceSwapWaitMs)) {
        // `entries` now holds the old list; it is freed here, outside the lock.
        updated = true;
        if (metrics_ != nullptr) metrics_->CountRebuild(RegistryList::Devices, count, timer.Ns());
      } else {
        journal_.WriteJournal("Список приборов заблокирован. Обновление отменено",
                              JournalLevel::Warning);
        if (metrics_ != nullptr) metrics_->CountRebuildFailure(RegistryList::Devices);
        // A retry is asked for only when the list stayed locked, not when the update mutex was
        // busy or the rebuild threw.
        if (requestRetry_) requestRetry_();
      }
    } catch (const std::exception& e) {
      busy_ = false;
      journal_.WriteJournal(std::string("Ошибка при обновлении списка приборов: ") + e.what(),
                            JournalLevel::Error);
      if (metrics_ != nullptr) metrics_->CountRebuildFailure(RegistryList::Devices);
    }
    // Reached on every path that acquired the mutex, including after a caught exception.
    update->Release();
  }
  busy_ = false;
  journal_.WriteJournal("Обновление списка приборов завершено.");
  return updated;
}

void DeviceList::WriteDevicesFile(const std::vector<DeviceEntry>& entries) const {
  ListFileWriter out;
  // When the file cannot be opened, nothing is written and no message is given.
  if (!out.Open(JoinPath(settings_.ProgramDir, kDevicesFile))) return;
  char line[32];
  for (const DeviceEntry& e : entries) {
    // "%05u" pads to five digits: serial 42 becomes "00042", while 1234567 is written as it is.
    // Each line ends in CR LF.
    const int n = std::snprintf(line, sizeof line, "%05u\r\n", e.Serial);
    out.WriteLine(std::string_view(line, static_cast<size_t>(n)));
  }
  out.Close();
}

bool DeviceList::IsDeviceServed(uint32_t serial) const {
  return list_.Contains(serial, kDeviceLookupWaitMs);
}

void DeviceList::Clear() {
  list_.ForceClear(kDeviceClearWaitMs);
}

std::vector<DeviceEntry> DeviceList::Snapshot() const {
  return list_.Snapshot(kDeviceLookupWaitMs);
}

}  // namespace orbitrace
