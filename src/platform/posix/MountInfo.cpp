#include "platform/MountInfo.h"

#include <stdlib.h>

#include <memory>

#include "platform/FileSystem.h"

namespace orbitrace {

namespace {
constexpr char kMountList[] = "/proc/self/mountinfo";
}  // namespace

FolderMount FindFolderMount(const std::string& folder) {
  FolderMount out;
  // realpath also makes a relative folder absolute against the current folder.
  const std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
  if (!real) {
    out.lookup = MountLookup::PathUnresolved;
    out.error = OsError::Capture();
    return out;
  }
  out.realPath = real.get();
  // Read through an open until its end: the size the system gives for the file is 0.
  std::string list;
  if (const OsError error = ReadWholeFile(kMountList, list); !error.ok()) {
    out.lookup = MountLookup::ListUnreadable;
    out.error = error;
    return out;
  }
  std::optional<MountEntry> mount = MountContaining(list, out.realPath);
  if (!mount) {
    out.lookup = MountLookup::NotListed;
    return out;
  }
  out.lookup = MountLookup::Found;
  out.mount = std::move(*mount);
  return out;
}

}  // namespace orbitrace
