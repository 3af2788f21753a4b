#include "platform/DirSearch.h"

#include "platform/FileSystem.h"
#include "platform/win32/WinApi.h"

namespace orbitrace {

std::vector<FoundFile> FindFiles(const std::string& folder,
                                 const std::function<bool(std::string_view name)>& accept) {
  std::vector<FoundFile> out;
  WIN32_FIND_DATAW data{};
  // Every name is listed and `accept` decides: the system's own wildcards also match names
  // they should not (short 8.3 names, '?' matching nothing).
  const std::wstring pattern = win32::Widen(JoinPath(folder, "*"));
  const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string name = win32::Narrow(data.cFileName);
    if (!accept(name)) continue;
    uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                    static_cast<uint64_t>(data.nFileSizeLow);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // The listing describes the link; the file it leads to decides, and a link that leads
      // nowhere (or to a folder) is left out.
      FileVersion version;
      if (!GetFileVersion(JoinPath(folder, name), version)) continue;
      size = static_cast<uint64_t>(version.size);
    }
    out.push_back(FoundFile{name, size});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

}  // namespace orbitrace
