// What every connection thread shares beyond its socket, the log writer and the settings. The
// service owns one instance for the life of the process and the listeners hand it to each
// connection thread they start; a test builds its own (with a fake clock, a fresh thread pool).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/FileHeadCache.h"
#include "core/Metrics.h"
#include "core/PasswordGuard.h"
#include "platform/Clock.h"
#include "platform/FileWatch.h"
#include "platform/OsError.h"
#include "platform/Thread.h"

namespace orbitrace {

// The answer of a device password check.
struct DevicePasswordCheck {
  enum class Result : uint8_t {
    Accepted,
    Refused,    // another password is stored, the stored one cannot be read now, or the
                // device folder cannot be made
    NotStored,  // a first contact whose password could not be stored; nothing was kept
  };
  using enum Result;  // DevicePasswordCheck::Accepted and so on
  Result result = Refused;
  OsError osError;  // with NotStored: why the password could not be stored
  bool accepted() const { return result == Accepted; }
};

// The device registry as the connection threads see it. Every lookup may be called from any
// thread; each takes its list's lock only while it searches and copies out what it returns, and
// a lock that cannot be had in time gives the neutral answer noted below.
class IDeviceRegistry {
 public:
  virtual ~IDeviceRegistry() = default;
  // Whether `serial` is in the device list (false when the list cannot be had).
  virtual bool IsDeviceServed(uint32_t serial) const = 0;
  // The eight password bytes of the dispatcher password list entry of `serial`, exactly as the
  // list holds them; none when there is no entry or the list cannot be had.
  virtual std::optional<std::array<char, 8>> FindDispPassword(uint32_t serial) const = 0;
  // Checks the eight password bytes a WiFi device sent against its device folder's
  // password.txt, creating the folders and the file on first contact. The file is read through
  // `passwordFiles`, the caller's remembered password.txt files.
  virtual DevicePasswordCheck CheckDevicePassword(uint32_t serial,
                                                  const std::array<char, 8>& password,
                                                  FileHeadCache& passwordFiles) = 0;
  // The serial whose device folder receives the data of `serial` (itself when not replaced).
  virtual uint32_t GetReplacement(uint32_t serial) const = 0;
};

// Lets a device's fault line into the log at most once a minute, counted for all connection
// threads together, so that a fault every upload meets (a full disk) cannot flood the log.
class DeviceFaultLimit {
 public:
  static constexpr uint32_t kPeriodMs = 60000;
  // Whether a fault of `serial` at tick count `now` is to be logged: true when no fault of that
  // device was logged in the last minute, and then this one counts as logged.
  bool Allow(uint32_t serial, uint32_t now);

 private:
  std::mutex mutex_;
  // The tick count of each device's last logged fault; devices whose minute is over are
  // forgotten, so the map holds only those that logged within the last minute.
  std::unordered_map<uint32_t, uint32_t> logged_;
};

// The device files whose names this process has made durable: their folder and the data folder
// were synced after the file was there. A file that was already there when the process started
// (a crash may have ended the one that created it before its folder was synced) is not among
// them until an append of this process syncs its folders. Shared by the connection threads.
class DurableNames {
 public:
  // Enough for every week file of many thousand devices; when full, everything is forgotten and
  // the folders are synced again once per file, which costs time, never durability.
  static constexpr size_t kMaxEntries = 65536;
  bool Contains(const std::string& path) const;
  void Add(const std::string& path);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> paths_;
};

// Files the WiFi connections keep open between their uploads, so that a device's next upload
// to the same week file costs no open (and no walk of its path) and no close. A kept file is
// not held: others may write, rename or delete it meanwhile, and the watch taken with its place
// here reports a rename or delete before the file is used again. Nothing is kept until the
// service allows it (where the watcher is told of every change of the data folder's files), and
// never more files than its limit, so that kept files cannot use up the descriptors that new
// connections need.
class KeptFiles {
 public:
  // A place for one kept file, given back when it is let go of.
  class Slot {
   public:
    Slot() = default;
    ~Slot() { Release(); }
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class KeptFiles;
    explicit Slot(KeptFiles* owner) : owner_(owner) {}
    void Release() {
      if (owner_ != nullptr) owner_->kept_.fetch_sub(1, std::memory_order_relaxed);
      owner_ = nullptr;
    }
    KeptFiles* owner_ = nullptr;
  };

  // From now on up to `limit` files may be kept, watched by `watcher` (which outlives every
  // slot). Call before the connections start.
  void Allow(FileWatcher& watcher, size_t limit) {
    watcher_ = &watcher;
    limit_ = limit;
  }
  // A place for one more kept file: empty when files are not kept, or as many as the limit
  // allows are kept already.
  Slot Take() {
    if (watcher_ == nullptr) return Slot();
    if (kept_.fetch_add(1, std::memory_order_relaxed) >= limit_) {
      kept_.fetch_sub(1, std::memory_order_relaxed);
      return Slot();
    }
    return Slot(this);
  }
  // A watch of the file at `path` of the kind a kept file needs (its renames, deletion and
  // attributes; not the writes its keeper makes), or null. Only with a slot taken.
  std::shared_ptr<const FileWatcher::Watch> Watch(const std::string& path) const {
    return watcher_ == nullptr ? nullptr
                               : watcher_->Add(path, FileWatcher::Notices::NameOrAttributes);
  }
  size_t Kept() const { return kept_.load(std::memory_order_relaxed); }

 private:
  FileWatcher* watcher_ = nullptr;
  size_t limit_ = 0;
  std::atomic<size_t> kept_{0};
};

struct ConnContext {
  // Counts into `m`; a context made without one counts into counters of its own.
  ConnContext(const Clock& c, IDeviceRegistry& r, Metrics& m)
      : clock(c), registry(r), metrics(m), guard(c), passwordFiles(c), positionFiles(c) {}
  ConnContext(const Clock& c, IDeviceRegistry& r) : ConnContext(c, r, ownMetrics_) {}
  // Wakes the connections that wait for their turn at the password check, before the pool
  // below waits for every connection thread to end.
  ~ConnContext() { guard.Stop(); }
  ConnContext(const ConnContext&) = delete;
  ConnContext& operator=(const ConnContext&) = delete;

  // Time source of the connections (dates, tick counts).
  const Clock& clock;
  // Device lookups.
  IDeviceRegistry& registry;
  // The service's counters.
  Metrics& metrics;
  // When a device's failed file write may be logged again.
  DeviceFaultLimit fileFaults;
  // The device files whose names are durable (SyncWrites).
  DurableNames durableNames;
  // The penalties of password guessing, shared by both ports (off until configured).
  PasswordGuard guard;
  // Reports changes of the files below, where the service lets it watch them. Declared before
  // them, so that it outlives their watches.
  FileWatcher fileWatcher;
  // The week files the WiFi connections keep open between uploads.
  KeptFiles keptFiles;
  // The device folders' password.txt and lastposition.bin files already read. A device sends
  // its password with every upload and a dispatcher with every request, and a dispatcher asks
  // for the same devices' positions again and again: while a file keeps its version its bytes
  // are known. Whether a file's times have settled is judged by `clock`.
  FileHeadCache passwordFiles;
  FileHeadCache positionFiles;
  // The counters of a context made without the service's. `metrics` refers to it before it is
  // constructed, which is fine: nothing counts while the context is being made.
  Metrics ownMetrics_;
  // The OS threads the connection threads run on. Declared last, so that it goes first: its
  // destructor waits until every connection thread has let go of it, before anything those
  // threads use is destroyed.
  ThreadPool threads;
};

}  // namespace orbitrace
