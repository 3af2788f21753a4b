#include "platform/FileSystem.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/win32/WinApi.h"

namespace orbitrace {

using win32::AsHandle;
using win32::FromHandle;
using win32::Narrow;
using win32::Widen;

namespace {

// The most one ReadFile or WriteFile call is asked to move.
constexpr size_t kMaxChunk = size_t{1} << 30;

// A handle closed when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// Opens `path` only to look at it (no data access, so that no sharing mode can refuse it);
// folders too, links followed.
HANDLE OpenForQuery(const std::string& path, DWORD access = 0) {
  return CreateFileW(Widen(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// 100-nanosecond intervals between 1601-01-01 (the FILETIME epoch) and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t TicksToUnixNs(int64_t ticks) {
  return (ticks - kUnixEpochTicks) * 100;
}

// The version of the regular file open as `h`; false for a folder or a device.
bool VersionOf(HANDLE h, FileVersion& version) {
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  version.device = info.dwVolumeSerialNumber;
  version.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  version.size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  version.changeTimeNs = TicksToUnixNs(basic.ChangeTime.QuadPart);
  version.modifyTimeNs = TicksToUnixNs(basic.LastWriteTime.QuadPart);
  return true;
}

// The current position of `h`, or -1.
int64_t PositionOf(HANDLE h) {
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return -1;
  return pos.QuadPart;
}

void MoveTo(HANDLE h, int64_t pos) {
  LARGE_INTEGER to{};
  to.QuadPart = pos;
  SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
}

// Repeats `step(offset, count, moved)` (one ReadFile or WriteFile of the bytes from `offset`)
// until all `n` bytes are done. Success when they are, else the error of the failed step, or
// the error numbered `nothingMoved` when a step moved nothing.
template <typename Step>
OsError TransferAll(size_t n, DWORD nothingMoved, Step step) {
  size_t done = 0;
  while (done < n) {
    DWORD moved = 0;
    const auto count = static_cast<DWORD>(std::min(n - done, kMaxChunk));
    if (!step(done, count, moved)) return OsError::Capture();
    if (moved == 0) return OsError::FromCode(static_cast<int>(nothingMoved));
    done += moved;
  }
  return OsError();
}

// An OVERLAPPED that gives the offset of a synchronous ReadFile or WriteFile.
OVERLAPPED At(int64_t pos) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
  return ov;
}

}  // namespace

bool File::Open(const std::string& path, Access access, Share share, Disposition disposition) {
  Close();
  DWORD desired = 0;
  switch (access) {
    case Access::Read:
      desired = GENERIC_READ;
      break;
    case Access::Write:
      desired = GENERIC_WRITE;
      break;
    case Access::ReadWrite:
      desired = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  DWORD shareMode = 0;
  switch (share) {
    case Share::None:
      break;
    case Share::Read:
      shareMode = FILE_SHARE_READ;
      break;
    case Share::ReadWrite:
      shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      break;
  }
  DWORD creation = OPEN_EXISTING;
  switch (disposition) {
    case Disposition::OpenExisting:
      creation = OPEN_EXISTING;
      break;
    case Disposition::OpenAlways:
      creation = OPEN_ALWAYS;
      break;
    case Disposition::CreateAlways:
      // Truncates only once the open has passed the sharing and read-only checks.
      creation = CREATE_ALWAYS;
      break;
    case Disposition::CreateNew:
      creation = CREATE_NEW;
      break;
  }
  // A folder, a read-only file opened for writing and a conflicting sharing mode all make
  // CreateFileW fail (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION).
  const HANDLE h = CreateFileW(Widen(path).c_str(), desired, shareMode, nullptr, creation,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    lastError_ = OsError::Capture();
    return false;
  }
  // Size and identity in one call; a handle that is no disk file has neither (nothing to
  // append to).
  BY_HANDLE_FILE_INFORMATION info{};
  int64_t size = 0;
  idAtOpen_ = FileId();
  readOnlyAtOpen_ = false;
  if (GetFileInformationByHandle(h, &info)) {
    readOnlyAtOpen_ = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    size =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    idAtOpen_ = FileId{info.dwVolumeSerialNumber,
                       (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }
  sizeAtOpen_ = disposition == Disposition::CreateAlways ? 0 : size;
  handle_ = FromHandle(h);
  return true;
}

void File::Close() {
  if (handle_ != -1) {
    CloseHandle(AsHandle(handle_));
    handle_ = -1;
  }
}

// A handle's sharing mode holds from its open to its close.
bool File::LetGo() {
  lastError_ = OsError::FromCode(ERROR_NOT_SUPPORTED);
  return false;
}

bool File::HoldAgain() {
  lastError_ = OsError::FromCode(ERROR_NOT_SUPPORTED);
  return false;
}

int64_t File::Size() const {
  LARGE_INTEGER size{};
  if (handle_ == -1 || !GetFileSizeEx(AsHandle(handle_), &size)) return -1;
  return size.QuadPart;
}

int64_t File::SeekEnd() {
  if (handle_ == -1) return -1;
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(AsHandle(handle_), zero, &pos, FILE_END)) return -1;
  return pos.QuadPart;
}

int64_t File::Read(void* buf, size_t n) {
  if (handle_ == -1) return -1;
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    DWORD got = 0;
    const auto count = static_cast<DWORD>(std::min(n - done, kMaxChunk));
    if (!ReadFile(AsHandle(handle_), p + done, count, &got, nullptr)) {
      lastError_ = OsError::Capture();
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

bool File::ReadAt(int64_t pos, void* buf, size_t n) {
  if (handle_ == -1 || pos < 0) return false;
  const HANDLE h = AsHandle(handle_);
  auto* p = static_cast<char*>(buf);
  // An offset read moves the file position; it is put back, so that reads and writes at the
  // current position are not disturbed. Reaching the end of the file early means the bytes are
  // not there.
  const int64_t position = PositionOf(h);
  const OsError error =
      TransferAll(n, ERROR_HANDLE_EOF, [&](size_t offset, DWORD count, DWORD& moved) {
        OVERLAPPED ov = At(pos + static_cast<int64_t>(offset));
        return ReadFile(h, p + offset, count, &moved, &ov) != FALSE;
      });
  if (position >= 0) MoveTo(h, position);
  if (!error.ok()) lastError_ = error;
  return error.ok();
}

bool File::Write(const void* buf, size_t n) {
  if (handle_ == -1) return false;
  const HANDLE h = AsHandle(handle_);
  const auto* p = static_cast<const char*>(buf);
  const OsError error =
      TransferAll(n, ERROR_WRITE_FAULT, [&](size_t offset, DWORD count, DWORD& moved) {
        return WriteFile(h, p + offset, count, &moved, nullptr) != FALSE;
      });
  if (!error.ok()) lastError_ = error;
  return error.ok();
}

bool File::WriteAt(int64_t pos, const void* buf, size_t n) {
  if (handle_ == -1 || pos < 0) return false;
  const HANDLE h = AsHandle(handle_);
  const auto* p = static_cast<const char*>(buf);
  const int64_t position = PositionOf(h);
  const OsError error =
      TransferAll(n, ERROR_WRITE_FAULT, [&](size_t offset, DWORD count, DWORD& moved) {
        OVERLAPPED ov = At(pos + static_cast<int64_t>(offset));
        return WriteFile(h, p + offset, count, &moved, &ov) != FALSE;
      });
  if (position >= 0) MoveTo(h, position);
  if (!error.ok()) lastError_ = error;
  return error.ok();
}

bool File::Truncate(int64_t size) {
  if (handle_ == -1) return false;
  const HANDLE h = AsHandle(handle_);
  // The end of file is set at the position; the position itself stays where it was.
  const int64_t position = PositionOf(h);
  LARGE_INTEGER to{};
  to.QuadPart = size;
  const bool ok = SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  if (!ok) lastError_ = OsError::Capture();
  if (position >= 0) MoveTo(h, position);
  return ok;
}

bool File::SyncData() {
  if (handle_ == -1) return false;
  if (FlushFileBuffers(AsHandle(handle_))) return true;
  lastError_ = OsError::Capture();
  return false;
}

OsError SyncFolder(const std::string&) {
  return OsError();
}

bool File::Version(FileVersion& version) const {
  return handle_ != -1 && VersionOf(AsHandle(handle_), version);
}

bool GetFileVersion(const std::string& path, FileVersion& version) {
  const ScopedHandle h(OpenForQuery(path));
  return h.valid() && VersionOf(h.get(), version);
}

namespace {

// The attributes of `path` with links followed; false when it cannot be reached.
bool AttributesOf(const std::string& path, DWORD& attributes) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
  attributes = data.dwFileAttributes;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // A link: what it leads to decides.
  const ScopedHandle h(OpenForQuery(path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return false;
  attributes = info.dwFileAttributes;
  return true;
}

// "C:" names the current folder of drive C; the root of the drive is "C:\".
std::string DriveRootFixed(const std::string& path) {
  if (path.size() == 2 && path[1] == ':') return path + kPathDelim;
  return path;
}

}  // namespace

bool FileExists(const std::string& path) {
  DWORD attributes = 0;
  return AttributesOf(path, attributes) && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  DWORD attributes = 0;
  return AttributesOf(DriveRootFixed(path), attributes) &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDir(const std::string& path) {
  return CreateDirectoryW(Widen(path).c_str(), nullptr) != FALSE;
}

namespace {

// True for a path that has no parent to create: a drive ("C:", "C:\"), the root of the
// current drive ("\"), or a network share ("\\server\share").
bool IsRootPath(const std::string& path) {
  if (path.size() == 2 && path[1] == ':') return true;
  if (path.size() == 3 && path[1] == ':' && IsPathDelimiter(path[2])) return true;
  if (path.size() == 1 && IsPathDelimiter(path[0])) return true;
  if (path.size() > 2 && IsPathDelimiter(path[0]) && IsPathDelimiter(path[1])) {
    // "\\server" or "\\server\share": at most one separator after the leading two.
    const std::string rest = path.substr(2);
    return std::count_if(rest.begin(), rest.end(), IsPathDelimiter) <= 1;
  }
  return false;
}

}  // namespace

bool ForceDirectories(const std::string& path) {
  const std::string p = ExcludeTrailingSlashes(path);
  if (p.empty()) return false;
  if (DirectoryExists(p)) return true;
  if (IsRootPath(p)) return false;  // a missing drive or share cannot be created
  const std::string parent = ExtractFileDir(p);
  if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
  return CreateDir(p) || DirectoryExists(p);
}

OsError DeleteFile(const std::string& path) {
  return DeleteFileW(Widen(path).c_str()) ? OsError() : OsError::Capture();
}

std::vector<DirEntry> ListDirectory(const std::string& path) {
  std::vector<DirEntry> out;
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = Widen(JoinPath(path, "*"));
  const HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    DirEntry entry;
    entry.name = Narrow(name);
    entry.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.isSymlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (entry.isSymlink) {
      // A link to a folder carries the folder attribute itself; what it leads to decides.
      DWORD attributes = 0;
      entry.isDir = AttributesOf(JoinPath(path, entry.name), attributes) &&
                    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    out.push_back(std::move(entry));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

namespace {

// Removes the temporary file `tempPath` (if set), read-only or not; gives back `error`.
OsError FailWholeWrite(const OsError& error, const std::string& tempPath) {
  if (!tempPath.empty()) {
    const std::wstring wide = Widen(tempPath);
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wide.c_str());
  }
  return error;
}

// Writes `content` to a new temporary file beside `path` with `attributes`, flushed to disk
// and closed; its name in `tempPath`. CREATE_NEW makes sure the file is our own. After a
// failure nothing is left.
OsError WriteTempBeside(const std::string& path, std::string_view content, DWORD attributes,
                        std::string& tempPath) {
  static std::atomic<uint32_t> counter{0};
  const std::string dir = ExtractFileDir(path);
  std::string base(1, '.');
  base.append(ExtractFileName(path)).append(".tmp");
  ScopedHandle h;
  OsError error;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    const uint64_t n = (static_cast<uint64_t>(GetCurrentProcessId()) << 20) ^ counter.fetch_add(1) ^
                       GetTickCount64();
    const std::string name = base + std::to_string(n % 1000000000u);
    tempPath = dir.empty() ? name : JoinPath(dir, name);
    // Read-only comes last: the file must stay writable until the content is in.
    h.Reset(CreateFileW(Widen(tempPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), nullptr));
    if (!h.valid()) {
      error = OsError::Capture();
      if (!error.IsFileExists()) break;
    }
  }
  if (!h.valid()) {
    tempPath.clear();
    return error;
  }
  error =
      TransferAll(content.size(), ERROR_WRITE_FAULT, [&](size_t offset, DWORD count, DWORD& moved) {
        return WriteFile(h.get(), content.data() + offset, count, &moved, nullptr) != FALSE;
      });
  if (!error.ok()) return FailWholeWrite(error, tempPath);
  if (!FlushFileBuffers(h.get())) return FailWholeWrite(OsError::Capture(), tempPath);
  h.Reset();
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      !SetFileAttributesW(Widen(tempPath).c_str(), attributes)) {
    return FailWholeWrite(OsError::Capture(), tempPath);
  }
  return OsError();
}

// The attributes a replacement takes over from the file it replaces.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

OsError ReplaceFileWhole(const std::string& path, std::string_view content,
                         const FileVersion* unchangedSince) {
  // The old file is opened as a writer that shares reading only would open it, so the same
  // things refuse the write: a folder or a read-only file (ERROR_ACCESS_DENIED), another
  // holder's sharing mode (ERROR_SHARING_VIOLATION). While it is held nobody can write it, so
  // its version is checked through this handle at the last moment. The handle has to be closed
  // before the new file can take the name; anyone who opens the old file in that instant (not
  // sharing deletion) makes the move fail, and the old file stays.
  const std::wstring wide = Widen(path);
  ScopedHandle old(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (!old.valid()) {
    const OsError error = OsError::Capture();
    if (!error.IsNotFound()) return error;
  } else {
    if (GetFileType(old.get()) != FILE_TYPE_DISK) {
      return OsError::FromCode(ERROR_INVALID_FUNCTION);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(old.get(), &info)) return OsError::Capture();
    attributes = info.dwFileAttributes & kKeptAttributes;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  }
  std::string tempPath;
  if (const OsError error = WriteTempBeside(path, content, attributes, tempPath); !error.ok()) {
    return error;
  }
  if (unchangedSince != nullptr) {
    FileVersion now;
    if (!old.valid() || !VersionOf(old.get(), now) || !(now == *unchangedSince)) {
      // Someone else saved the file since it was read.
      return FailWholeWrite(OsError::FromCode(ERROR_FILE_CHECKED_OUT), tempPath);
    }
  }
  old.Reset();
  if (!MoveFileExW(Widen(tempPath).c_str(), wide.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FailWholeWrite(OsError::Capture(), tempPath);
  }
  return OsError();
}

OsError CreateFileWhole(const std::string& path, std::string_view content, bool readOnly) {
  std::string tempPath;
  const OsError written = WriteTempBeside(
      path, content, readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, tempPath);
  if (!written.ok()) return written;
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces an existing name, so a file
  // someone else created first stays (ERROR_ALREADY_EXISTS).
  if (!MoveFileExW(Widen(tempPath).c_str(), Widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return FailWholeWrite(OsError::Capture(), tempPath);
  }
  return OsError();
}

bool GetFileId(const std::string& path, FileId& id) {
  const ScopedHandle h(OpenForQuery(path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return false;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool SetLastWriteMillis(const std::string& path, int64_t unixMillis) {
  const ScopedHandle h(OpenForQuery(path, FILE_WRITE_ATTRIBUTES));
  if (!h.valid()) return false;
  const auto ticks = static_cast<uint64_t>(unixMillis * 10000 + kUnixEpochTicks);
  FILETIME ft{};
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  // Creation and access times stay.
  return SetFileTime(h.get(), nullptr, nullptr, &ft) != FALSE;
}

bool IsReadOnly(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool SetReadOnly(const std::string& path, bool readOnly) {
  const std::wstring wide = Widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (readOnly) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  } else {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  }
  // Only these attributes can be set; FILE_ATTRIBUTE_NORMAL stands for none of them.
  attributes &=
      FILE_ATTRIBUTE_READONLY | kKeptAttributes | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesW(wide.c_str(), attributes) != FALSE;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || IsAbsolutePath(path)) return path;
  const std::wstring wide = Widen(path);
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (written == 0 || written >= n) return path;
  out.resize(written);
  return Narrow(out);
}

}  // namespace orbitrace
