// The mounted file systems as the system lists them: which one a folder lives on, of which type,
// from where and with which of the file system's own options. Linux lists them in
// /proc/self/mountinfo; Windows keeps no such list, and there nothing is known.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/OsError.h"

namespace orbitrace {

// One mounted file system.
struct MountEntry {
  std::string mountPoint;    // where it is mounted ("/mnt/data"), escapes decoded
  std::string fsType;        // "ext4", "nfs4", "fuse.glusterfs", "ceph"
  std::string source;        // what is mounted ("/dev/sda1", "filer:/export", "host:/volume")
  std::string superOptions;  // the file system's own options, comma-separated as listed
};

// One line of /proc/<pid>/mountinfo:
//   ID PARENT MAJOR:MINOR ROOT MOUNT-POINT MOUNT-OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
// The system writes a space, tab, newline or backslash in a field as a backslash and three octal
// digits ("\040"); they come back decoded. Nothing when the line is not of that form.
std::optional<MountEntry> ParseMountInfoLine(std::string_view line);

// The mount among the lines of `mountInfo` that `realPath` (absolute, no links, no "." or "..")
// lives on: the one with the longest mount point that is the path or a folder above it; of
// several mounts on one point the last listed, which hides the others. Nothing when no line
// covers the path.
std::optional<MountEntry> MountContaining(std::string_view mountInfo, std::string_view realPath);

// The mount a folder lives on, or why it is not known.
enum class MountLookup {
  Found,
  NoMountList,     // the system keeps no list of mounts (Windows)
  PathUnresolved,  // the folder's real path could not be had (`error` says why)
  ListUnreadable,  // the list of mounts could not be read (`error` says why)
  NotListed,       // no mount in the list covers the folder's real path
};
struct FolderMount {
  MountLookup lookup = MountLookup::NoMountList;
  std::string realPath;  // the folder with every link resolved
  MountEntry mount;      // when Found
  OsError error;
};
// Resolves `folder` to its real path and finds its mount in this process's list of mounts.
// The list is read whole each time: mounts come and go.
FolderMount FindFolderMount(const std::string& folder);

}  // namespace orbitrace
