#include "platform/FileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "platform/DirStream.h"

namespace orbitrace {

File::~File() {
  Close();
}

File::File(File&& other) noexcept
    : fd_(other.fd_), sizeAtOpen_(other.sizeAtOpen_), lastError_(other.lastError_) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    sizeAtOpen_ = other.sizeAtOpen_;
    lastError_ = other.lastError_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::Open(const std::string& path, Access access, Share share, Disposition disposition) {
  Close();
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::Read:
      flags |= O_RDONLY;
      break;
    case Access::Write:
      flags |= O_WRONLY;
      break;
    case Access::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  switch (disposition) {
    case Disposition::OpenExisting:
      break;
    case Disposition::OpenAlways:
    case Disposition::CreateAlways:
      flags |= O_CREAT;
      break;
    case Disposition::CreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  const bool writing = access != Access::Read;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    lastError_ = errno;
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = lastError_ = EISDIR;
    return false;
  }
  if (writing && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    // A read-only file refuses writers whoever runs the server (root ignores mode bits).
    // Nothing was written or truncated: the open above never truncates.
    ::close(fd);
    errno = lastError_ = EACCES;
    return false;
  }
  if (share != Share::ReadWrite) {
    struct flock lock {};
    lock.l_type = static_cast<short>(writing ? F_WRLCK : F_RDLCK);
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int err = errno;
      ::close(fd);
      errno = lastError_ = (err == EAGAIN || err == EACCES) ? EBUSY : err;
      return false;
    }
  }
  sizeAtOpen_ = static_cast<int64_t>(st.st_size);
  if (disposition == Disposition::CreateAlways) {
    if (ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      errno = lastError_ = err;
      return false;
    }
    sizeAtOpen_ = 0;
  }
  fd_ = fd;
  return true;
}

namespace {
// strerror_r comes in two forms: the GNU one returns the text, the XSI one fills the buffer.
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
}  // namespace

std::string File::LastErrorText() const {
  if (lastError_ == 0) return std::string();
  return OsErrorText(lastError_);
}

bool File::LastErrorIsSharingConflict() const {
  return lastError_ == EBUSY;
}

bool File::LastErrorIsNotFound() const {
  return lastError_ == ENOENT;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int64_t File::Size() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

int64_t File::SeekEnd() {
  if (fd_ < 0) return -1;
  return lseek(fd_, 0, SEEK_END);
}

int64_t File::Read(void* buf, size_t n) {
  if (fd_ < 0) return -1;
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    const ssize_t r = ::read(fd_, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      lastError_ = errno;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

namespace {
// Repeats `step(offset, count)` (one read or write of the bytes from `offset`) until all `n`
// bytes are done. 0 when they are, else the error number of the failed step, or
// `nothingMoved` when a step moved nothing.
template <typename Step>
int TransferAll(size_t n, int nothingMoved, Step step) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = step(done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return nothingMoved;
    done += static_cast<size_t>(r);
  }
  return 0;
}
}  // namespace

bool File::ReadAt(int64_t pos, void* buf, size_t n) {
  if (fd_ < 0 || pos < 0) return false;
  auto* p = static_cast<char*>(buf);
  // Reaching the end of the file early means the bytes are not there.
  const int error = TransferAll(n, ENODATA, [&](size_t offset, size_t count) {
    return ::pread(fd_, p + offset, count, static_cast<off_t>(pos) + static_cast<off_t>(offset));
  });
  if (error != 0) lastError_ = error;
  return error == 0;
}

bool File::Write(const void* buf, size_t n) {
  if (fd_ < 0) return false;
  const auto* p = static_cast<const char*>(buf);
  const int error = TransferAll(
      n, EIO, [&](size_t offset, size_t count) { return ::write(fd_, p + offset, count); });
  if (error != 0) lastError_ = error;
  return error == 0;
}

bool File::WriteAt(int64_t pos, const void* buf, size_t n) {
  if (fd_ < 0 || pos < 0) return false;
  const auto* p = static_cast<const char*>(buf);
  const int error = TransferAll(n, EIO, [&](size_t offset, size_t count) {
    return ::pwrite(fd_, p + offset, count, static_cast<off_t>(pos) + static_cast<off_t>(offset));
  });
  if (error != 0) lastError_ = error;
  return error == 0;
}

bool File::Truncate(int64_t size) {
  if (fd_ < 0) return false;
  if (ftruncate(fd_, size) == 0) return true;
  lastError_ = errno;
  return false;
}

namespace {
FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.device = static_cast<uint64_t>(st.st_dev);
  v.inode = static_cast<uint64_t>(st.st_ino);
  v.size = static_cast<int64_t>(st.st_size);
  v.changeTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  v.modifyTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return v;
}
}  // namespace

bool File::Version(FileVersion& version) const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  version = VersionOf(st);
  return true;
}

bool GetFileVersion(const std::string& path, FileVersion& version) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  version = VersionOf(st);
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0;
}

bool ForceDirectories(const std::string& path) {
  const std::string p = ExcludeTrailingSlashes(path);
  if (p.empty()) return false;
  if (DirectoryExists(p)) return true;
  const std::string parent = ExtractFileDir(p);
  if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
  return CreateDir(p) || DirectoryExists(p);
}

bool DeleteFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

std::vector<DirEntry> ListDirectory(const std::string& path) {
  std::vector<DirEntry> out;
  ForEachDirEntry(path, [&](int, const dirent& e) {
    DirEntry entry;
    entry.name = e.d_name;
    const unsigned char type = e.d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat lst {};
      const std::string full = JoinPath(path, entry.name);
      if (lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) entry.isSymlink = true;
      struct stat st {};
      if (stat(full.c_str(), &st) == 0) entry.isDir = S_ISDIR(st.st_mode);
    } else {
      entry.isDir = type == DT_DIR;
    }
    out.push_back(std::move(entry));
  });
  return out;
}

bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes,
                   FileVersion* version) {
  out.clear();
  File f;
  if (!f.Open(path, Access::Read, Share::ReadWrite, Disposition::OpenExisting)) return false;
  char buf[65536];
  for (;;) {
    const size_t want = std::min(sizeof buf, maxBytes - out.size());
    if (want == 0) break;
    const int64_t r = f.Read(buf, want);
    if (r < 0) return false;
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return version == nullptr || f.Version(*version);
}

namespace {

// Closes `fd` (if open) and removes `tempPath` (if set), keeping the errno of the failure.
bool FailWholeWrite(int fd, const std::string& tempPath) {
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!tempPath.empty()) ::unlink(tempPath.c_str());
  errno = err;
  return false;
}

// Creates a new, empty temporary file in the folder of `path`: its descriptor and name, or -1.
// O_EXCL makes sure the file is our own.
int CreateTempBeside(const std::string& path, mode_t mode, std::string& tempPath) {
  static std::atomic<uint32_t> counter{0};
  const std::string dir = ExtractFileDir(path);
  std::string base(1, '.');
  base.append(ExtractFileName(path)).append(".tmp");
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t n = (static_cast<uint64_t>(getpid()) << 20) ^ counter.fetch_add(1) ^
                       static_cast<uint64_t>(ts.tv_nsec);
    const std::string name = base + std::to_string(n % 1000000000u);
    tempPath = dir.empty() ? name : JoinPath(dir, name);
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  tempPath.clear();
  return -1;
}

// Writes `content` to a new temporary file beside `path` with `mode` (and `owner` when given),
// flushed to disk. Its descriptor stays open for the caller; -1 on failure (nothing left).
int WriteTempBeside(const std::string& path, std::string_view content, mode_t mode,
                    const struct stat* owner, std::string& tempPath) {
  const int fd = CreateTempBeside(path, mode, tempPath);
  if (fd < 0) return -1;
  const int error = TransferAll(content.size(), EIO, [&](size_t offset, size_t count) {
    return ::write(fd, content.data() + offset, count);
  });
  if (error != 0) {
    errno = error;
    FailWholeWrite(fd, tempPath);
    return -1;
  }
  // The mode is set explicitly: the one given to open was narrowed by the umask.
  if (fchmod(fd, mode) != 0 ||
      (owner != nullptr && (owner->st_uid != geteuid() || owner->st_gid != getegid()) &&
       fchown(fd, owner->st_uid, owner->st_gid) != 0) ||
      fsync(fd) != 0) {
    FailWholeWrite(fd, tempPath);
    return -1;
  }
  return fd;
}

// Makes a rename or link in the folder of `path` durable. Failures are ignored: the name is
// already in place, and some file systems cannot sync a folder.
void SyncFolderOf(const std::string& path) {
  const std::string dir = ExtractFileDir(path);
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

}  // namespace

bool ReplaceFileWhole(const std::string& path, std::string_view content,
                      const FileVersion* unchangedSince) {
  // The old file is opened as a writer would open it, so the same things refuse the write: a
  // folder, a read-only file, another writer's or reader's lock. O_NONBLOCK keeps a FIFO in
  // its place from blocking. The lock is held until the new file has taken the name.
  struct stat st {};
  int oldFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (oldFd < 0 && errno != ENOENT) return false;
  if (oldFd >= 0) {
    if (fstat(oldFd, &st) != 0) return FailWholeWrite(oldFd, std::string());
    if (!S_ISREG(st.st_mode)) {
      ::close(oldFd);
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    if (!(st.st_mode & S_IWUSR)) {
      ::close(oldFd);
      errno = EACCES;
      return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(oldFd, F_OFD_SETLK, &lock) != 0) {
      ::close(oldFd);
      errno = EBUSY;
      return false;
    }
  }
  const mode_t mode = oldFd >= 0 ? (st.st_mode & 07777) : 0644;
  std::string tempPath;
  const int fd = WriteTempBeside(path, content, mode, oldFd >= 0 ? &st : nullptr, tempPath);
  if (fd < 0) return FailWholeWrite(oldFd, std::string());
  if (unchangedSince != nullptr) {
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || !(VersionOf(now) == *unchangedSince)) {
      errno = EAGAIN;
      FailWholeWrite(fd, tempPath);
      return FailWholeWrite(oldFd, std::string());
    }
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    FailWholeWrite(fd, tempPath);
    return FailWholeWrite(oldFd, std::string());
  }
  ::close(fd);
  if (oldFd >= 0) ::close(oldFd);
  SyncFolderOf(path);
  return true;
}

bool CreateFileWhole(const std::string& path, std::string_view content, bool readOnly) {
  std::string tempPath;
  const int fd = WriteTempBeside(path, content, readOnly ? 0444 : 0644, nullptr, tempPath);
  if (fd < 0) return false;
  // A link never replaces an existing name, so a file someone else created first stays.
  if (::link(tempPath.c_str(), path.c_str()) != 0) return FailWholeWrite(fd, tempPath);
  ::close(fd);
  ::unlink(tempPath.c_str());
  SyncFolderOf(path);
  return true;
}

const int OsErrorFileExists = EEXIST;

int LastOsError() {
  return errno;
}

std::string OsErrorText(int code) {
  char buffer[256] = "";
  return ErrorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

bool GetFileId(const std::string& path, FileId& id) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool SetLastWriteMillis(const std::string& path, int64_t unixMillis) {
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(unixMillis / 1000);
  times[1].tv_nsec = static_cast<long>(unixMillis % 1000) * 1000000;
  if (times[1].tv_nsec < 0) {
    times[1].tv_sec -= 1;
    times[1].tv_nsec += 1000000000;
  }
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool IsReadOnly(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

bool SetReadOnly(const std::string& path, bool readOnly) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR)) : (mode | S_IWUSR);
  return chmod(path.c_str(), mode) == 0;
}

std::string ExcludeTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ExtractFileDir(const std::string& path) {
  const size_t pos = path.find_last_of('/');
  if (pos == std::string::npos) return std::string();
  if (pos == 0) return "/";
  return ExcludeTrailingSlashes(path.substr(0, pos));
}

std::string ExtractFileName(const std::string& path) {
  const size_t pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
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

namespace orbitrace {
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return path;
  return JoinPath(buf, path);
}
}  // namespace orbitrace
