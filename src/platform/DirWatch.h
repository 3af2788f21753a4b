// Change notifications for folders, and a wait over several of them that another thread can
// interrupt through a wake-up event.
//
// A watch covers one folder or, "with subfolders", the folder and every folder below it,
// including folders created (or moved in) later. On Linux each folder gets its own inotify
// watch; symbolic links to folders are not followed, so a link loop cannot make the watch set
// grow, and when notifications were lost (queue overflow) or a folder was moved, the watch set
// is rebuilt from the tree as it is then. On Windows the system watches the whole tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbitrace {

// What a watch reports as a change.
enum WatchFilter : uint32_t {
  kWatchNames = 1,       // files or folders created, deleted or renamed
  kWatchAttributes = 2,  // attributes changed (on Linux: mode, owner or time stamps)
  kWatchWrites = 4,      // a file saved in place (on Linux: closed after writing; on
                         // Windows: its last-write time changed)
};

class DirWatch {
 public:
  DirWatch();
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Starts watching `path`; false (and the watch stays closed) when it is not a folder that can
  // be watched. Subfolders that cannot be watched (for instance over the system's limit of
  // watches) are left out.
  bool Open(const std::string& path, bool subtree, uint32_t filter);
  void Close();
  bool IsOpen() const { return impl_ != nullptr; }

  // Reads every pending notification without blocking; true when any of them is a change the
  // filter asks for, or notifications were lost.
  bool ReadChanges();

 private:
  friend class ChangeWaiter;
  struct Impl;  // the system's watch; present while open
  std::unique_ptr<Impl> impl_;
};

// A manual-reset event a thread can wait on together with change watches.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  // Any thread.
  void Signal();

 private:
  friend class ChangeWaiter;
  intptr_t handle_ = -1;  // an eventfd (Linux) or a manual-reset event (Windows)
};

enum class ChangeWait { Changed, Woken, TimedOut, Failed };

class ChangeWaiter {
 public:
  // Waits until one of `watches` has notifications or `wake` is signalled, or `timeoutMs` has
  // passed (0: without a time-out). Null and closed watches are left out of the wait. On
  // Changed, `ready` holds the indices of the watches with notifications, ascending. A
  // signalled wake event wins over changes.
  static ChangeWait Wait(const std::vector<DirWatch*>& watches, const WakeEvent& wake,
                         std::vector<size_t>& ready, uint32_t timeoutMs = 0);
};

}  // namespace orbitrace
