/*
 * Writes the human-readable list files through a buffered writer, deletes list files left by an
 * earlier run, and walks the operator's source folders for the scans. The walk keys each folder by
 * its file identity (device and inode) in a map that records the shallowest level it was reached
 * at. This lets link loops end without cutting short a folder first met deep and later met
 * shallower.
 */
#include "registry/RegistryFiles.h"

#include <cstdio>
#include <unordered_map>

namespace orbitrace {

namespace {

// Lines are gathered and written in blocks of about this size.
constexpr size_t kListWriteBlock = 64 * 1024;

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return std::hash<uint64_t>()(id.inode * 31 + id.device);
  }
};

using VisitedFolders = std::unordered_map<FileId, int, FileIdHash>;

void Walk(const std::string& root, const std::string& subfolder, int depth, VisitedFolders& visited,
          const std::function<void(const std::string&, const std::string&)>& onFile) {
  const std::string folder = root + subfolder;
  FileId id;
  if (GetFileId(folder, id)) {
    // A folder whose identity cannot be read is walked without being recorded.
    const auto [it, inserted] = visited.try_emplace(id, depth);
    if (!inserted) {
      // Seen before at this level or above: everything below was (or is being) read from there.
      if (it->second <= depth) return;
      // Reached now at a shallower level: it is walked again with more levels left. Seen first at
      // level 4, then at level 2, it is read down three more levels.
      it->second = depth;
    }
  }
  for (const DirEntry& e : ListDirectory(folder)) {
    if (e.isDir) {
      // Subfolders are entered only from levels 0 to 4, so a level-5 folder's files are reported
      // but its subfolders are not.
      if (!e.name.empty() && e.name[0] != '.' && depth < kMaxScanDepth) {
        Walk(root, subfolder + e.name + kPathDelim, depth + 1, visited, onFile);
      }
      continue;
    }
    onFile(subfolder, e.name);
  }
}

}  // namespace

void DeleteStaleListFiles(const std::string& programDir) {
  for (const char* name :
       {"Devices.txt", "DevReplace.txt", "Dispatcher.txt", "DispPasswords.txt", "Redirect.txt"}) {
    const std::string path = JoinPath(programDir, name);
    if (FileExists(path)) DeleteFile(path);
  }
}

bool ListFileWriter::Open(const std::string& path) {
  buffer_.clear();
  failed_ = false;
  // The attribute is cleared before the file is created anew with CreateAlways.
  if (FileExists(path) && IsReadOnly(path)) SetReadOnly(path, false);
  if (!file_.Open(path, Access::Write, Share::Read, Disposition::CreateAlways)) {
    failed_ = true;
    return false;
  }
  return true;
}

void ListFileWriter::WriteLine(std::string_view line) {
  if (failed_) return;
  buffer_.append(line);
  if (buffer_.size() >= kListWriteBlock) Flush();
}

void ListFileWriter::Flush() {
  // The buffer is emptied even after a failed write, so it cannot grow once writing has stopped.
  if (!failed_ && !buffer_.empty() && !file_.Write(buffer_)) failed_ = true;
  buffer_.clear();
}

void ListFileWriter::Close() {
  Flush();
  file_.Close();
  // Marking the writer failed drops later lines, and makes the destructor's Close flush nothing.
  failed_ = true;
}

void WalkSourceTree(
    const std::string& root, const std::string& subfolder,
    const std::function<void(const std::string& subfolder, const std::string& name)>& onFile) {
  VisitedFolders visited;
  // The trailing separator lets Walk build each folder's path as root plus subfolder.
  Walk(WithTrailingDelim(root), subfolder, 0, visited, onFile);
}

}  // namespace orbitrace
