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
}  // namespace

bool IsAbsolutePath(std::string_view path) {
  if (!path.empty() && IsPathDelimiter(path.front())) return true;
#ifdef _WIN32
  const bool letter = path.size() >= 3 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':' && IsPathDelimiter(path[2]);
#else
  return false;
#endif
}

std::string WithTrailingDelim(std::string dir) {
  if (dir.empty() || !IsPathDelimiter(dir.back())) dir.push_back(kPathDelim);
  return dir;
}

std::string ExcludeTrailingSlashes(std::string path) {
  while (path.size() > 1 && IsPathDelimiter(path.back())) path.pop_back();
  return path;
}

std::string ExtractFileDir(const std::string& path) {
  const size_t pos = LastDelim(path);
  if (pos == std::string::npos) return std::string();
  if (pos == 0) return std::string(1, path[0]);
  return ExcludeTrailingSlashes(path.substr(0, pos));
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
