// The start-up check of the data folder's file system: the sharing modes that keep two writers
// out of one device file must really exclude, also when the folder is shared by several servers
// over a network file system.
#pragma once

#include <string>

namespace orbitrace {

enum class LockCheck {
  Works,       // an open that shares nothing refuses a second open
  NoLocks,     // the lock could not be taken, or it did not keep the second open out
  NotChecked,  // no scratch file could be made or opened (the folder is not writable)
  NoFolder,    // no data folder is set: nothing is stored, and nothing was checked
};

struct LockCheckResult {
  LockCheck result = LockCheck::NotChecked;
  std::string detail;  // why, for the journal; empty when the locks work
};

// Makes a scratch file of a name of its own in `folder`, opens it for writing sharing nothing,
// then tries a second, conflicting open, and removes the file again. An empty `folder` is no
// folder (joined to a name it would be the root of the file system): it touches nothing.
LockCheckResult CheckSharingLocks(const std::string& folder);

}  // namespace orbitrace
