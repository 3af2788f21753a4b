#include "platform/FileSystem.h"

namespace orbitrace {

namespace {
size_t LastDelim(const std::string& path) {
#ifdef _WIN32
  return path.find_last_of("\\/");
#else
  return path.find_last_of('/');
#endif
}

#ifdef _WIN32
bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
#endif

// Length of the drive part at the start of `path` ("D:" is 2, "\\?\D:" and "\\.\D:" are 6),
// or 0 when the path names no drive. Linux paths have none.
size_t DrivePrefixLength(std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') return 2;
  if (path.size() >= 6 && IsPathDelimiter(path[0]) && IsPathDelimiter(path[1]) &&
      (path[2] == '?' || path[2] == '.') && IsPathDelimiter(path[3]) && IsDriveLetter(path[4]) &&
      path[5] == ':') {
    return 6;
  }
#else
  (void)path;
#endif
  return 0;
}

// Length of the part of `path` that trailing separators must never be cut from: the lone
// separator of the root ("/", "\") or a drive's root ("D:\", "\\?\D:\").
size_t RootLength(std::string_view path) {
  const size_t drive = DrivePrefixLength(path);
  if (drive > 0 && path.size() > drive && IsPathDelimiter(path[drive])) return drive + 1;
  return 1;
}

}  // namespace

bool IsAbsolutePath(std::string_view path) {
  if (!path.empty() && IsPathDelimiter(path.front())) return true;
  const size_t drive = DrivePrefixLength(path);
  return drive > 0 && path.size() > drive && IsPathDelimiter(path[drive]);
}

std::string WithTrailingDelim(std::string dir) {
  if (dir.empty() || !IsPathDelimiter(dir.back())) dir.push_back(kPathDelim);
  return dir;
}

std::string ExcludeTrailingSlashes(std::string path) {
  const size_t keep = RootLength(path);
  while (path.size() > keep && IsPathDelimiter(path.back())) path.pop_back();
  return path;
}

std::string_view WithoutTrailingDotsAndSpaces(std::string_view name) {
  const size_t last = name.find_last_not_of(". ");
  return last == std::string_view::npos ? std::string_view() : name.substr(0, last + 1);
}

std::string NormalizeFolderPath(std::string path) {
#ifdef _WIN32
  // "\\?\" paths are passed to the file system as they are, so only other paths take '/'
  // for a separator; all of them are written with '\' from here on.
  const bool verbatim = path.rfind("\\\\?\\", 0) == 0;
  if (!verbatim) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  // A drive without a separator after it ("D:", "D:Data") is the drive's current folder, which
  // for a service is its root: the root is written out.
  const size_t drive = DrivePrefixLength(path);
  if (drive > 0 && (path.size() == drive || !IsPathDelimiter(path[drive]))) {
    path.insert(drive, 1, kPathDelim);
  }
  // When Windows opens a path it drops the dots and spaces that end it, and a single dot that
  // ends any name in it, so a folder "Data. " can be named but never made: "D:\Data. " opens
  // "D:\Data", while "D:\Data. \0001234" goes through the missing "Data. ". Every name loses
  // them here ("." and ".." and names of nothing but dots and spaces stay), so that the device
  // folders are made in the folder that opening the data folder reaches.
  if (!verbatim) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = start;
      while (end < path.size() && !IsPathDelimiter(path[end])) ++end;
      const std::string_view name(path.data() + start, end - start);
      const std::string_view trimmed = WithoutTrailingDotsAndSpaces(name);
      out.append(trimmed.empty() ? name : trimmed);
      if (end == path.size()) break;
      out.push_back(path[end]);
      start = end + 1;
    }
    path = std::move(out);
  }
#endif
  return ExcludeTrailingSlashes(std::move(path));
}

std::string ExtractFileDir(const std::string& path) {
  const size_t pos = LastDelim(path);
  if (pos == std::string::npos) return std::string();
  // With its separator, so that a root ("/x", "D:\x") keeps the one it needs.
  return ExcludeTrailingSlashes(path.substr(0, pos + 1));
}

std::string ExtractFileName(const std::string& path) {
  const size_t pos = LastDelim(path);
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = WithTrailingDelim(dir);
  out.append(name);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace orbitrace
