#include "platform/FileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include "platform/posix/DirStream.h"

namespace orbitrace {

namespace {
// The descriptor kept in a File's handle field.
int FdOf(intptr_t handle) {
  return static_cast<int>(handle);
}
}  // namespace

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
    lastError_ = OsError::Capture();
    return false;
  }
  handle_ = fd;
  lockType_ = share == Share::ReadWrite ? -1 : static_cast<short>(writing ? F_WRLCK : F_RDLCK);
  held_ = false;
  writing_ = writing;
  // A refused open gives the lock up at once with its descriptor.
  if (!TakeHold(false)) {
    Close();
    return false;
  }
  if (disposition == Disposition::CreateAlways) {
    if (ftruncate(fd, 0) != 0) {
      lastError_ = OsError::Capture();
      Close();
      return false;
    }
    sizeAtOpen_ = 0;
  }
  return true;
}

bool File::TakeHold(bool checkLinks) {
  const int fd = FdOf(handle_);
  if (lockType_ != -1) {
    struct flock lock {};
    lock.l_type = lockType_;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const OsError error = OsError::Capture();
      // Someone else's lock is in the way: a sharing conflict.
      const bool conflict = error.code() == EAGAIN || error.code() == EACCES;
      lastError_ = conflict ? OsError::FromCode(EBUSY) : error;
      return false;
    }
    held_ = true;
  }
  // The file is looked at once the lock is held. Until then another writer may have appended
  // and let go, and an append at a size read before the lock would overwrite those bytes. (On
  // Windows the open itself checks the sharing mode, so the size it reads is safe there.)
  struct stat st {};
  OsError refused;
  if (fstat(fd, &st) != 0) {
    refused = OsError::Capture();
  } else if (S_ISDIR(st.st_mode)) {
    refused = OsError::FromCode(EISDIR);
  } else if (writing_ && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    // A read-only file refuses writers whoever runs the server (root ignores mode bits).
    // Nothing was written or truncated: the open never truncates before this.
    refused = OsError::FromCode(EACCES);
  } else if (checkLinks && st.st_nlink == 0) {
    // Deleted, or replaced by a rename, since the open: what is written now would be lost.
    refused = OsError::FromCode(ENOENT);
  }
  if (!refused.ok()) {
    lastError_ = refused;
    return false;
  }
  sizeAtOpen_ = static_cast<int64_t>(st.st_size);
  idAtOpen_ = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  readOnlyAtOpen_ = !(st.st_mode & S_IWUSR);
  return true;
}

bool File::LetGo() {
  if (handle_ < 0) return false;
  if (!held_) return true;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(FdOf(handle_), F_OFD_SETLK, &lock) != 0) {
    lastError_ = OsError::Capture();
    return false;
  }
  held_ = false;
  return true;
}

bool File::HoldAgain() {
  if (handle_ < 0) return false;
  if (TakeHold(true)) return true;
  // Refused after the lock was had: the file is let go of again.
  const OsError why = lastError_;
  LetGo();
  lastError_ = why;
  return false;
}

void File::Close() {
  if (handle_ >= 0) {
    ::close(FdOf(handle_));
    handle_ = -1;
  }
  held_ = false;
}

int64_t File::Size() const {
  struct stat st {};
  if (handle_ < 0 || fstat(FdOf(handle_), &st) != 0) return -1;
  return st.st_size;
}

int64_t File::SeekEnd() {
  if (handle_ < 0) return -1;
  return lseek(FdOf(handle_), 0, SEEK_END);
}

int64_t File::Read(void* buf, size_t n) {
  if (handle_ < 0) return -1;
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    const ssize_t r = RetryOnInterrupt([&] { return ::read(FdOf(handle_), p + done, n - done); });
    if (r < 0) {
      lastError_ = OsError::Capture();
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

namespace {
// Repeats `step(offset, count)` (one read or write of the bytes from `offset`) until all `n`
// bytes are done. Success when they are, else the error of the failed step, or the error
// numbered `nothingMoved` when a step moved nothing.
template <typename Step>
OsError TransferAll(size_t n, int nothingMoved, Step step) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = RetryOnInterrupt([&] { return step(done, n - done); });
    if (r < 0) return OsError::Capture();
    if (r == 0) return OsError::FromCode(nothingMoved);
    done += static_cast<size_t>(r);
  }
  return OsError();
}
}  // namespace

bool File::ReadAt(int64_t pos, void* buf, size_t n) {
  if (handle_ < 0 || pos < 0) return false;
  auto* p = static_cast<char*>(buf);
  // Reaching the end of the file early means the bytes are not there.
  const OsError error = TransferAll(n, ENODATA, [&](size_t offset, size_t count) {
    return ::pread(FdOf(handle_), p + offset, count,
                   static_cast<off_t>(pos) + static_cast<off_t>(offset));
  });
  if (!error.ok()) lastError_ = error;
  return error.ok();
}

bool File::Write(const void* buf, size_t n) {
  if (handle_ < 0) return false;
  const auto* p = static_cast<const char*>(buf);
  const OsError error = TransferAll(n, EIO, [&](size_t offset, size_t count) {
    return ::write(FdOf(handle_), p + offset, count);
  });
  if (!error.ok()) lastError_ = error;
  return error.ok();
}

bool File::WriteAt(int64_t pos, const void* buf, size_t n) {
  if (handle_ < 0 || pos < 0) return false;
  const auto* p = static_cast<const char*>(buf);
  const OsError error = TransferAll(n, EIO, [&](size_t offset, size_t count) {
    return ::pwrite(FdOf(handle_), p + offset, count,
                    static_cast<off_t>(pos) + static_cast<off_t>(offset));
  });
  if (!error.ok()) lastError_ = error;
  return error.ok();
}

bool File::Truncate(int64_t size) {
  if (handle_ < 0) return false;
  if (ftruncate(FdOf(handle_), size) == 0) return true;
  lastError_ = OsError::Capture();
  return false;
}

bool File::SyncData() {
  if (handle_ < 0) return false;
  if (RetryOnInterrupt([&] { return ::fdatasync(FdOf(handle_)); }) == 0) return true;
  lastError_ = OsError::Capture();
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
  if (handle_ < 0 || fstat(FdOf(handle_), &st) != 0 || !S_ISREG(st.st_mode)) return false;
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

OsError DeleteFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? OsError() : OsError::Capture();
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

namespace {

// Closes `fd` (if open) and removes `tempPath` (if set); gives back `error`, the failure.
OsError FailWholeWrite(const OsError& error, int fd, const std::string& tempPath) {
  if (fd >= 0) ::close(fd);
  if (!tempPath.empty()) ::unlink(tempPath.c_str());
  return error;
}

// Creates a new, empty temporary file in the folder of `path`: its descriptor in `fd` and its
// name in `tempPath`. O_EXCL makes sure the file is our own.
OsError CreateTempBeside(const std::string& path, mode_t mode, int& fd, std::string& tempPath) {
  static std::atomic<uint32_t> counter{0};
  const std::string dir = ExtractFileDir(path);
  std::string base(1, '.');
  base.append(ExtractFileName(path)).append(".tmp");
  OsError error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t n = (static_cast<uint64_t>(getpid()) << 20) ^ counter.fetch_add(1) ^
                       static_cast<uint64_t>(ts.tv_nsec);
    const std::string name = base + std::to_string(n % 1000000000u);
    tempPath = dir.empty() ? name : JoinPath(dir, name);
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return OsError();
    error = OsError::Capture();
    if (!error.IsFileExists()) break;
  }
  tempPath.clear();
  return error;
}

// Writes `content` to a new temporary file beside `path` with `mode` (and `owner` when given),
// flushed to disk. Its descriptor stays open for the caller in `fd`; after a failure nothing is
// left.
OsError WriteTempBeside(const std::string& path, std::string_view content, mode_t mode,
                        const struct stat* owner, int& fd, std::string& tempPath) {
  if (const OsError error = CreateTempBeside(path, mode, fd, tempPath); !error.ok()) return error;
  const OsError error = TransferAll(content.size(), EIO, [&](size_t offset, size_t count) {
    return ::write(fd, content.data() + offset, count);
  });
  if (!error.ok()) return FailWholeWrite(error, std::exchange(fd, -1), tempPath);
  // The mode is set explicitly: the one given to open was narrowed by the umask.
  if (fchmod(fd, mode) != 0 ||
      (owner != nullptr && (owner->st_uid != geteuid() || owner->st_gid != getegid()) &&
       fchown(fd, owner->st_uid, owner->st_gid) != 0) ||
      fsync(fd) != 0) {
    return FailWholeWrite(OsError::Capture(), std::exchange(fd, -1), tempPath);
  }
  return OsError();
}

// Makes a rename or link in the folder of `path` durable. Failures are ignored: the name is
// already in place, and some file systems cannot sync a folder.
void SyncFolderOf(const std::string& path) {
  SyncFolder(ExtractFileDir(path));
}

}  // namespace

OsError SyncFolder(const std::string& dir) {
  const int fd = RetryOnInterrupt(
      [&] { return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return OsError::Capture();
  const OsError error =
      RetryOnInterrupt([&] { return ::fsync(fd); }) == 0 ? OsError() : OsError::Capture();
  ::close(fd);
  return error;
}

OsError ReplaceFileWhole(const std::string& path, std::string_view content,
                         const FileVersion* unchangedSince) {
  // The old file is opened as a writer would open it, so the same things refuse the write: a
  // folder, a read-only file, another writer's or reader's lock. O_NONBLOCK keeps a FIFO in
  // its place from blocking. The lock is held until the new file has taken the name.
  struct stat st {};
  const std::string none;
  const int oldFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (oldFd < 0) {
    const OsError error = OsError::Capture();
    if (!error.IsNotFound()) return error;
  } else {
    if (fstat(oldFd, &st) != 0) return FailWholeWrite(OsError::Capture(), oldFd, none);
    if (!S_ISREG(st.st_mode)) {
      return FailWholeWrite(OsError::FromCode(S_ISDIR(st.st_mode) ? EISDIR : EINVAL), oldFd, none);
    }
    if (!(st.st_mode & S_IWUSR)) return FailWholeWrite(OsError::FromCode(EACCES), oldFd, none);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(oldFd, F_OFD_SETLK, &lock) != 0) {
      return FailWholeWrite(OsError::FromCode(EBUSY), oldFd, none);
    }
  }
  const mode_t mode = oldFd >= 0 ? (st.st_mode & 07777) : 0644;
  int fd = -1;
  std::string tempPath;
  const OsError written =
      WriteTempBeside(path, content, mode, oldFd >= 0 ? &st : nullptr, fd, tempPath);
  if (!written.ok()) return FailWholeWrite(written, oldFd, none);
  if (unchangedSince != nullptr) {
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || !(VersionOf(now) == *unchangedSince)) {
      const OsError changed = OsError::FromCode(EAGAIN);
      FailWholeWrite(changed, fd, tempPath);
      return FailWholeWrite(changed, oldFd, none);
    }
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const OsError error = OsError::Capture();
    FailWholeWrite(error, fd, tempPath);
    return FailWholeWrite(error, oldFd, none);
  }
  ::close(fd);
  if (oldFd >= 0) ::close(oldFd);
  SyncFolderOf(path);
  return OsError();
}

OsError CreateFileWhole(const std::string& path, std::string_view content, bool readOnly) {
  int fd = -1;
  std::string tempPath;
  const OsError written =
      WriteTempBeside(path, content, readOnly ? 0444 : 0644, nullptr, fd, tempPath);
  if (!written.ok()) return written;
  // A link never replaces an existing name, so a file someone else created first stays.
  if (::link(tempPath.c_str(), path.c_str()) != 0) {
    return FailWholeWrite(OsError::Capture(), fd, tempPath);
  }
  ::close(fd);
  ::unlink(tempPath.c_str());
  SyncFolderOf(path);
  return OsError();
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

}  // namespace orbitrace

namespace orbitrace {
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || IsAbsolutePath(path)) return path;
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return path;
  return JoinPath(buf, path);
}
}  // namespace orbitrace
