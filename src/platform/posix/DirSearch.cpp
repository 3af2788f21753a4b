/*
 * Lists the regular files of one folder whose names pass `accept`, with their sizes, in listing
 * order. A folder that cannot be opened yields an empty list.
 */
#include "platform/DirSearch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix/DirStream.h"

namespace orbitrace {

std::vector<FoundFile> FindFiles(const std::string& folder,
                                 const std::function<bool(std::string_view name)>& accept) {
  std::vector<FoundFile> out;
  ForEachDirEntry(folder, [&](int folderFd, const dirent& e) {
    const std::string_view name(e.d_name);
    if (!accept(name)) return;
    struct stat st {};
    // Flags 0 follow links, so a link to a regular file is kept, with its target's size.
    if (fstatat(folderFd, e.d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
    out.push_back(FoundFile{std::string(name), static_cast<uint64_t>(st.st_size)});
  });
  return out;
}

}  // namespace orbitrace
