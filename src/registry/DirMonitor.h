// The directory monitor: a thread that waits for changes in the operator's folders and files
// and hands every reaction to the main thread by a synchronous call. Folder changes only ask
// for a rescan (the owner's rescan timer runs it once a burst of changes is over); a changed
// OrbitraceServer.ini or a changed, new or vanished DevReplace.ini is acted on at once. These two
// files are compared by their whole version (device, inode, size, change and write times), not
// by a later write time: a write time of 0 is a time like any other, and two saves within one
// step of a coarse file-system clock are still two changes.
// With a rescan interval the monitor also lists the folders and looks at the two files at that
// interval, and reacts to what changed as if it had been notified: change notifications do not
// see changes made by another machine on a network file system.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Settings.h"
#include "platform/DirWatch.h"
#include "platform/FileSystem.h"
#include "platform/MainLoop.h"
#include "platform/Thread.h"

namespace orbitrace {

class DirMonitor : public Thread {
 public:
  // Watched places, in slot order.
  enum Slot : size_t {
    kSlotDBF,        // DBFDir with subfolders: rescan bit 1
    kSlotProgram,    // the program folder itself: settings and replacement file versions
    kSlotPasswords,  // PasswordsDir with subfolders: rescan bit 4
    kSlotRedirect,   // RedirectDir with subfolders: rescan bit 8
    kSlotCount
  };

  struct Handlers {
    // Main thread: record the rescan request `bit` and restart the rescan timer.
    std::function<void(uint32_t bit)> requestRescan;
    // Main thread: re-read the logging settings.
    std::function<void()> reloadSettings;
    // Main thread: reload the replacement list.
    std::function<void()> updateReplaceList;
    // Monitor thread: an exception raised by a handler or by the monitor itself, as the text
    // to log.
    std::function<void(const std::string& text)> reportError;
  };

  // Sets up the watches of the folders in `settings`. A folder that cannot be watched leaves its
  // slot empty; the other slots are watched all the same. `rescanMs` is the rescan interval (0:
  // none); a folder that cannot be watched is still rescanned. The thread is created suspended;
  // Resume starts it.
  DirMonitor(MainLoop& loop, const Settings& settings, Handlers handlers, uint32_t rescanMs = 0);
  ~DirMonitor() override;

  bool SlotWatched(size_t slot) const { return watches_[slot].IsOpen(); }

  // Wakes the thread and waits until it has ended; a reaction already handed to the main
  // thread is finished first, a file change is never waited for. Closes the watches. Must not
  // be called on the main loop's thread while the loop runs.
  void Stop();

 protected:
  void Execute() override;

 private:
  void HandleSlot(size_t slot);
  // The rescan: every folder slot whose listing differs from the last one is handled, and the
  // program folder's two files are looked at.
  void Rescan();
  // The folder of a folder slot; empty for the program slot and an unused dispatcher slot.
  std::string SlotFolder(size_t slot) const;
  void RunOnMain(const std::function<void()>& fn);

  MainLoop& loop_;
  const Settings& settings_;
  Handlers handlers_;
  std::array<DirWatch, kSlotCount> watches_;
  WakeEvent wake_;
  bool stopped_ = false;
  uint32_t rescanMs_ = 0;
  // What each folder slot held at the last look (see TreeFingerprint).
  std::array<uint64_t, kSlotCount> fingerprints_{};
  // Whether the settings file was there at the start; one that was not is never reloaded.
  bool watchSettings_ = false;
  // The versions of the settings and replacement files as last seen; nullopt while missing.
  std::optional<FileVersion> settingsVersion_;
  std::optional<FileVersion> replaceVersion_;
};

}  // namespace orbitrace
