// Files and folders. Files are opened per operation with an explicit sharing mode; a
// conflicting open never waits, it simply fails.
//   Share::ReadWrite  - others may read and write, and rename or delete the file meanwhile (an
//                       operator's tool that saves by replacing the file is never refused
//                       because the server is reading it).
//   Share::Read       - others may read, not write.
//   Share::None       - others may neither read nor write.
// On Windows these are the system's sharing modes. On Linux they are emulated with open file
// description locks: Share::ReadWrite takes no lock; Share::Read and Share::None take an
// exclusive lock when writing and a shared lock when reading (so there, two readers that both
// share nothing still get in).
// The "read-only attribute" is the file's read-only attribute on Windows and the owner write
// bit on Linux. Opening a read-only file for writing fails (on Linux also for root), so the
// behaviour does not depend on who runs the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/OsError.h"

namespace orbitrace {

enum class Access { Read, Write, ReadWrite };
enum class Share { None, Read, ReadWrite };
enum class Disposition {
  OpenExisting,  // fail when missing
  OpenAlways,    // create when missing
  CreateAlways,  // create or truncate
  CreateNew,     // fail when present
};

struct FileVersion;

// Which file a name leads to: the same pair means the same file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens `path`; false when it cannot be opened or the sharing mode conflicts.
  bool Open(const std::string& path, Access access, Share share, Disposition disposition);
  // Why the last failed Open, Read, ReadAt, Write, WriteAt or Truncate failed (success when none
  // failed). An Open refused because another holder's sharing mode excludes this one is a
  // sharing conflict.
  const OsError& LastError() const { return lastError_; }
  bool IsOpen() const { return handle_ != -1; }
  void Close();
  // Lets go of the hold its sharing mode gave the open, keeping the file open: others may then
  // write to it (or rename or delete it) until HoldAgain(). True when let go of. Linux only: a
  // Windows handle's sharing mode is fixed by its open, so there this is false and the file
  // stays held.
  bool LetGo();
  // Takes the hold of the open again after LetGo(), as the open took it, and looks at the file
  // as the open did: SizeAtOpen() and ReadOnlyAtOpen() are then those of this moment. False
  // (with the file let go of) when another holder is in the way (a sharing conflict), when the
  // file has lost its last name (deleted, or replaced by a rename) and when it has become
  // read-only for a writer: the caller then opens it by its name again.
  bool HoldAgain();

  // Size of the open file, or -1.
  int64_t Size() const;
  // Moves to the end; the new position, or -1.
  int64_t SeekEnd();
  // Reads up to `n` bytes at the current position; bytes read or -1.
  int64_t Read(void* buf, size_t n);
  // Reads exactly `n` bytes at `pos`; false when fewer were available.
  bool ReadAt(int64_t pos, void* buf, size_t n);
  // Size of the file when it was opened (0 after CreateAlways), read once the sharing mode was
  // granted: no writer that the mode excludes can have changed it since. While the file is
  // held with a sharing mode that excludes other writers, this is where an append goes.
  int64_t SizeAtOpen() const { return sizeAtOpen_; }
  // Which file the open reached (device and file number, learned by the open itself; zero when
  // the system could not tell).
  const FileId& IdAtOpen() const { return idAtOpen_; }
  // Whether the file had the read-only attribute when it was opened. An open for writing
  // refuses such a file, except where the system lets a privileged writer in all the same
  // (Wine run as root).
  bool ReadOnlyAtOpen() const { return readOnlyAtOpen_; }
  // Writes all `n` bytes at `pos`; false unless every byte was written.
  bool WriteAt(int64_t pos, const void* buf, size_t n);
  // Writes all `n` bytes at the current position; false unless every byte was written.
  bool Write(const void* buf, size_t n);
  bool Write(std::string_view s) { return Write(s.data(), s.size()); }
  bool Truncate(int64_t size);
  // Makes the bytes written so far durable: returns once they are on the disk (as far as the
  // disk's own cache honours flushes), with the size and whatever else is needed to read them
  // back, but not necessarily the other metadata such as times. False on failure.
  bool SyncData();
  // The version of the open file; false on failure.
  bool Version(FileVersion& version) const;

 private:
  // Linux: takes the lock of the sharing mode (when it has one) and looks at the file: false
  // when another holder is in the way, when the file is a folder, when a writer finds it
  // read-only and (with `checkLinks`) when it has lost its last name; a lock had by then stays
  // for the caller to give up.
  bool TakeHold(bool checkLinks);

  intptr_t handle_ = -1;  // the descriptor (Linux) or handle (Windows); -1 when closed
  int64_t sizeAtOpen_ = 0;
  FileId idAtOpen_;
  bool readOnlyAtOpen_ = false;
  // The lock that stands for the sharing mode (Linux: F_RDLCK or F_WRLCK, -1 for none), and
  // whether it is held now.
  short lockType_ = -1;
  bool held_ = false;
  bool writing_ = false;  // opened for writing
  OsError lastError_;     // the last failure
};

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isSymlink = false;
};

bool FileExists(const std::string& path);  // a regular file (or a link to one)
bool DirectoryExists(const std::string& path);
// Creates one folder; true when created now.
bool CreateDir(const std::string& path);
// Creates a folder with every missing parent; true when the folder exists afterwards.
bool ForceDirectories(const std::string& path);
OsError DeleteFile(const std::string& path);
// Lists a folder without "." and ".."; empty when it cannot be read.
std::vector<DirEntry> ListDirectory(const std::string& path);
// Reads a whole file (sharing read and write); the failure when it cannot be read. `version`,
// when given, receives the version of the file as it was when the read ended.
OsError ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes = SIZE_MAX,
                      FileVersion* version = nullptr);

// Whole-file writes that never leave a mixture of old and new bytes behind: the content goes
// to a temporary file in the same folder, is flushed to disk and only then takes the name.
// After any failure (or a crash at any point) the name holds the old file or nothing, and no
// temporary file is left (a crash may leave one, named "." + name + ".tmp" and a number).
//
// Replaces the file at `path` with `content`, keeping its mode bits and owner, or creates it.
// Refused like an open for writing: a read-only file, a folder, a sharing conflict. With
// `unchangedSince`, also refused when the file is no longer that version at the moment it
// would be replaced (someone else wrote it since the content was read, and their save must
// not be lost). The failure when anything failed; the old file is then untouched.
OsError ReplaceFileWhole(const std::string& path, std::string_view content,
                         const FileVersion* unchangedSince = nullptr);
// Creates the file at `path` holding `content`, read-only when `readOnly`. Never replaces an
// existing file: fails with IsFileExists() when one is there.
OsError CreateFileWhole(const std::string& path, std::string_view content, bool readOnly);

// Makes the names in folder `dir` durable (a file created in it since). The failure when it
// cannot; on Windows, where an ordinary process cannot flush a folder, it does nothing.
OsError SyncFolder(const std::string& dir);

// Identity of the file or folder a path names (links followed): equal for two paths that reach
// the same object.
bool GetFileId(const std::string& path, FileId& id);

// What tells one state of a file's content from another: any write, truncation, replacement
// or attribute change gives a different value (the change time cannot be set back).
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t changeTimeNs = 0;
  int64_t modifyTimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};
// The version of a regular file; false when there is none (missing, not a regular file).
bool GetFileVersion(const std::string& path, FileVersion& version);

// Sets the last-write time of a file to a Unix time in milliseconds (the change time becomes
// now, as with any attribute change). False on failure.
bool SetLastWriteMillis(const std::string& path, int64_t unixMillis);

bool IsReadOnly(const std::string& path);
// Sets or clears the read-only attribute; the other mode bits stay. False on failure.
bool SetReadOnly(const std::string& path, bool readOnly);

// Path helpers. Paths are built with the system's separator, kPathDelim ('/' on Linux, '\\'
// on Windows); on Windows '/' is taken as a separator too.
#ifdef _WIN32
inline constexpr char kPathDelim = '\\';
inline constexpr bool IsPathDelimiter(char c) {
  return c == '\\' || c == '/';
}
#else
inline constexpr char kPathDelim = '/';
inline constexpr bool IsPathDelimiter(char c) {
  return c == '/';
}
#endif
// True for a path that does not depend on the current folder ("/x"; on Windows also "C:\\x",
// "\\\\server\\share" and "\\\\?\\C:\\x", but not the drive-relative "C:" or "C:x").
bool IsAbsolutePath(std::string_view path);
// A folder path ending in the separator; an empty one becomes the separator alone (the root).
std::string WithTrailingDelim(std::string dir);
// Without trailing separators; a root keeps its own ("/", and on Windows "\\" and "D:\\").
std::string ExcludeTrailingSlashes(std::string path);
// A folder path as an operator writes it in the configuration, in the form names are joined
// to: trailing separators removed (a root keeps its own). On Windows also '/' becomes '\\'
// (but in "\\\\?\\" paths, which the system takes as they are), a drive without a
// separator after it ("D:", "D:Data") is taken from the drive's root ("D:\\", "D:\\Data"), and
// every name loses the dots and spaces that end it, as Windows drops them when it opens a path.
std::string NormalizeFolderPath(std::string path);
// `name` (one name, no separators) without the dots and spaces that end it, which Windows drops
// when it opens a path; empty when it holds nothing else ("." and ".." among them).
std::string_view WithoutTrailingDotsAndSpaces(std::string_view name);
std::string ExtractFileDir(const std::string& path);  // folder part, without trailing slash
std::string ExtractFileName(const std::string& path);
// `dir` + separator + `name`, with one separator between them.
std::string JoinPath(const std::string& dir, std::string_view name);

bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);

}  // namespace orbitrace

namespace orbitrace {
// `path` made absolute against the current folder (no links resolved); "" stays "".
std::string AbsolutePath(const std::string& path);
}  // namespace orbitrace
