// Reading a folder entry by entry: the one loop under ListDirectory and FindFiles. Only the
// platform layer includes it, since it hands out the system's directory records.
#pragma once

#include <dirent.h>

#include <cstring>
#include <memory>
#include <string>

namespace orbitrace {

// Calls `visit(folderFd, entry)` for each entry of the folder `path` except "." and "..", in
// the order the folder lists them. `folderFd` is the open folder, for looking entries up
// relative to it. Returns false when the folder cannot be opened.
template <class Visit>
bool ForEachDirEntry(const std::string& path, Visit&& visit) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (dir == nullptr) return false;
  const int folderFd = dirfd(dir.get());
  while (const dirent* e = readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    visit(folderFd, *e);
  }
  return true;
}

}  // namespace orbitrace
