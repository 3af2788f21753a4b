/*
 * Reads the mount listing text line by line into MountEntry values and finds the mount that a path
 * lives on. MountContaining splits the text on newlines and hands each line to ParseMountInfoLine,
 * which splits it on spaces, finds the lone "-" and decodes octal escapes in the fields it keeps.
 * Covers then tests each mount point against the path, and the longest covering point is kept.
 */
#include "platform/MountInfo.h"

#include <vector>

namespace orbitrace {

namespace {

bool IsOctalDigit(char c) {
  return c >= '0' && c <= '7';
}

// A field with its "\ooo" escapes decoded.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash with three octal digits after it is decoded: "\040" gives 4*8+0 = 32, a
    // space. An escape cut short at the end of the field is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) &&
        IsOctalDigit(field[i + 2]) && IsOctalDigit(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> SplitOnSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos == line.size()) break;
    const size_t end = line.find(' ', pos);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    fields.push_back(line.substr(pos, stop - pos));
    pos = stop;
  }
  return fields;
}

// Whether `path` is `mountPoint` or lies below it.
bool Covers(std::string_view mountPoint, std::string_view path) {
  // The root covers every absolute path. Any other point must be followed by '/' or the path's
  // end, so "/mnt/data" covers "/mnt/data/x" but not "/mnt/database".
  if (mountPoint == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mountPoint.size()) != mountPoint) return false;
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace

std::optional<MountEntry> ParseMountInfoLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> fields = SplitOnSpaces(line);
  // The optional fields end at a lone "-"; at least six fields come before it.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  // Also rejects lines without a dash, where dash ends at fields.size(). TYPE and SOURCE must
  // follow the dash, while SUPER-OPTIONS may be missing.
  if (dash + 2 >= fields.size()) return std::nullopt;
  MountEntry entry;
  entry.mountPoint = Unescape(fields[4]);
  entry.fsType = Unescape(fields[dash + 1]);
  entry.source = Unescape(fields[dash + 2]);
  if (dash + 3 < fields.size()) entry.superOptions = Unescape(fields[dash + 3]);
  if (entry.mountPoint.empty() || entry.mountPoint.front() != '/') return std::nullopt;
  return entry;
}

std::optional<MountEntry> MountContaining(std::string_view mountInfo, std::string_view realPath) {
  std::optional<MountEntry> best;
  size_t pos = 0;
  while (pos < mountInfo.size()) {
    size_t end = mountInfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountInfo.size();
    std::optional<MountEntry> entry = ParseMountInfoLine(mountInfo.substr(pos, end - pos));
    // Skips the newline. After a last line without one, pos passes the size and the loop ends.
    pos = end + 1;
    if (!entry || !Covers(entry->mountPoint, realPath)) continue;
    // With ">=" a later line on an equally long point replaces an earlier one, so the last of
    // stacked mounts wins.
    if (!best || entry->mountPoint.size() >= best->mountPoint.size()) best = std::move(entry);
  }
  return best;
}

}  // namespace orbitrace
