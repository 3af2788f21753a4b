#include "tools/DownloadState.h"

#include <cstdio>

#include "platform/FileSystem.h"
#include "tools/DispAnswer.h"
#include "wire/DeviceNames.h"
#include "wire/WeekFiles.h"

namespace orbitrace::tools {

namespace {

constexpr size_t kMaxStateFile = 4096;

bool IsKind(const std::string& e) {
  return e == kBinExtension || e == kSbinExtension || e == kRouteExtension;
}

bool ParseU32(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

DownloadState::DownloadState(std::string dir, uint32_t serial, std::string kind) {
  char name[32];
  std::snprintf(name, sizeof name, "%07u-%s.state", serial, kind.c_str());
  path_ = JoinPath(dir, name);
}

std::string DownloadState::Format(const DownloadPosition& p) {
  return "date=" + p.date + "\noffset=" + std::to_string(p.offset) + "\nextension=" + p.extension +
         "\n";
}

bool DownloadState::Parse(const std::string& text, DownloadPosition& position) {
  DownloadPosition p;
  bool date = false, offset = false, extension = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "date" && !date) {
      p.date = value;
      date = true;
    } else if (key == "offset" && !offset) {
      if (!ParseU32(value, p.offset)) return false;
      offset = true;
    } else if (key == "extension" && !extension) {
      p.extension = value;
      extension = true;
    } else {
      return false;
    }
  }
  if (!date || !offset || !extension) return false;
  // Either the start, or a file that can be named.
  const bool start = p.date == kEarliestDate && p.offset == 0 && p.extension.empty();
  if (!start && LocalFileName(1, p.date, p.extension).empty()) return false;
  position = p;
  return true;
}

bool DownloadState::Load(DownloadPosition& position, std::string& error) const {
  if (!FileExists(path_)) {
    if (DirectoryExists(path_)) {
      error = "the state file " + path_ + " is a folder";
      return false;
    }
    return true;
  }
  std::string text;
  const OsError e = ReadWholeFile(path_, text, kMaxStateFile + 1);
  if (!e.ok()) {
    error = "cannot read the state file " + path_ + ": " + e.Text();
    return false;
  }
  if (text.size() > kMaxStateFile || !Parse(text, position)) {
    error = "the state file " + path_ +
            " does not hold a download position (remove it to fetch everything again)";
    return false;
  }
  return true;
}

bool DownloadState::Save(const DownloadPosition& position, std::string& error) const {
  const OsError e = ReplaceFileWhole(path_, Format(position));
  if (!e.ok()) {
    error = "cannot write the state file " + path_ + ": " + e.Text();
    return false;
  }
  return true;
}

std::string LocalFileName(uint32_t serial, const std::string& ddmmyy,
                          const std::string& extension) {
  if (!ValidSerial(serial) || !IsAnswerDate(ddmmyy) || !IsKind(extension)) return "";
  char name[32];
  std::snprintf(name, sizeof name, "%07u-%s.%s", serial, FileNameDate(ddmmyy).c_str(),
                extension.c_str());
  return IsPlainFileName(name) ? name : "";
}

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  if (name.find("..") != std::string::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orbitrace::tools
