// orbitrace-powerloss-fs: a pass-through FUSE file system that can lose power.
//
//   orbitrace-powerloss-fs [--keep-random-prefix SEED] [--kill-at-sync SUFFIX:N] DISK MOUNTPOINT
//
// Everything under MOUNTPOINT is passed through to the folder DISK, which plays the disk: what
// is there has survived a power loss. What a real machine holds only in its page cache is held
// here in memory and reaches DISK only when a sync makes it durable. Stopping the daemon
// (SIGTERM, SIGINT, SIGHUP, or an unmount from outside) is the power cut: it unmounts, drops
// every change that no sync covered and exits with 0. The tests kill the program that writes
// first, then stop the daemon, then mount again on the same DISK. A daemon killed with SIGKILL
// loses the unsynced writes too but leaves the unsynced names in DISK; its dead mount is
// removed with fusermount3 -u or umount before the next mount. A parent that asked for a kill
// at its death (PR_SET_PDEATHSIG) gets a clean cut instead, so that the mount goes with it.
//
// What is held back, and what makes it durable:
// - File contents: a write, and a size change by truncate (also O_TRUNC at open), is kept in
//   memory per file (per inode of DISK, so hard links and renames keep it), in order. Reads
//   show the disk's bytes with the pending changes over them, and the file's size is the
//   pending size. fsync and fdatasync of the file write its pending changes to DISK. A file
//   opened with O_SYNC or O_DSYNC has every write made durable at once.
// - New names: a name created by create, mknod, mkdir, symlink or link stays in DISK, but is
//   removed again at the cut unless its folder was synced (fsync on the folder, FSYNCDIR)
//   since. A sync of a folder makes the names in it durable, not the names inside its
//   sub-folders, and a file's own fsync does not make its name durable. A new folder that is
//   undone takes everything in it along, synced or not.
// - rename: the name at the destination counts as new in the destination folder and is
//   durable once that folder is synced. Undone, the file goes back to its old name (when that
//   name is still free; otherwise it goes), and a file the rename replaced comes back: it is
//   kept as a hard link in a stash folder beside DISK (DISK.stash) until the rename is
//   durable. An empty folder the rename replaced is made again. RENAME_EXCHANGE is refused.
// - unlink and rmdir take effect at once and are never undone: a removal that survives a power
//   cut is one of the states a real disk may show, and undoing it would mean keeping the
//   removed file's bytes. Mode, owner and times are passed through and durable at once.
// - Locks are left to the kernel (no lock handlers), which keeps them locally: enough for
//   several processes of one machine.
//
// Pending name changes are undone in the reverse of their order, so a chain (a folder made, a
// file made in it, the file renamed) unwinds step by step. With --keep-random-prefix SEED the
// cut is not total, as on a disk that wrote some of its queue before the power went: each
// file keeps a random prefix of its pending changes (a truncate counts as one unit, a write as
// its bytes, so a write may be kept in part), and a random prefix of the pending name changes
// survives (in the order they were made, as a journal replays them).
//
// With --kill-at-sync SUFFIX:N the daemon also crashes the writer once, at the worst moment: a
// thread that fsyncs a file whose name ends in SUFFIX has its process killed (SIGKILL) at its
// N-th sync request from there on (file or folder; 0 is that fsync itself), before that sync
// takes effect. With N = 0 the file's new bytes are left unsynced, with N = 1 and a file's first
// append they are synced but its name is not.
//
// The daemon runs in the foreground and single-threaded. The kernel's writeback cache is off
// and every file is opened with direct I/O and no attribute or name caching, so every read,
// write and lookup reaches the daemon when the caller makes it. At the cut it prints one line
// on standard error with what it dropped.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Key = std::pair<dev_t, ino_t>;  // a file of DISK: device and inode

Key KeyOf(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// The path of a FUSE path inside DISK, relative to its root.
std::string Rel(const char* path) {
  while (*path == '/') ++path;
  return *path == '\0' ? std::string(".") : std::string(path);
}

// The folder (relative to DISK) and the last part of a FUSE path.
std::pair<std::string, std::string> SplitPath(const char* path) {
  const std::string rel = Rel(path);
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "." ? name : folder + "/" + name;
}

// Writes all of `size` bytes at `offset`; 0 or an errno value.
int WriteAll(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// The changes of one file that no sync has covered yet, in the order they were made.
class PendingFile {
 public:
  // `fd`: a descriptor of the disk file this object owns; `diskSize`: its size on DISK.
  PendingFile(int fd, off_t diskSize) : fd_(fd), size_(diskSize) {}
  ~PendingFile() { close(fd_); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  off_t size() const { return size_; }

  void Write(off_t offset, const char* data, size_t size) {
    changes_.push_back({false, offset, std::string(data, size)});
    size_ = std::max(size_, offset + static_cast<off_t>(size));
  }

  void Truncate(off_t size) {
    changes_.push_back({true, size, {}});
    size_ = size;
  }

  // The file as it reads now: the disk's bytes (zeros past its end) with the pending changes
  // over them in their order, a truncate zeroing what lies beyond its size.
  ssize_t Read(char* out, size_t size, off_t offset) const {
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(size), size_ - offset));
    const off_t end = offset + static_cast<off_t>(n);
    std::memset(out, 0, n);
    for (off_t at = offset; at < end;) {
      const ssize_t got = pread(fd_, out + (at - offset), static_cast<size_t>(end - at), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -errno;
      if (got == 0) break;
      at += got;
    }
    for (const Change& c : changes_) {
      if (c.truncate) {
        if (c.offset < end) {
          const off_t from = std::max(offset, c.offset);
          std::memset(out + (from - offset), 0, static_cast<size_t>(end - from));
        }
        continue;
      }
      const off_t from = std::max(offset, c.offset);
      const off_t to = std::min(end, c.offset + static_cast<off_t>(c.bytes.size()));
      if (from < to)
        std::memcpy(out + (from - offset), c.bytes.data() + (from - c.offset),
                    static_cast<size_t>(to - from));
    }
    return static_cast<ssize_t>(n);
  }

  // The pending changes in units: one per truncate, one per written byte.
  uint64_t Units() const {
    uint64_t units = 0;
    for (const Change& c : changes_) units += c.truncate ? 1 : c.bytes.size();
    return units;
  }

  // Writes the first `units` of the pending changes to DISK (a write may be cut part-way);
  // 0 or an errno value.
  int Apply(uint64_t units) const {
    for (const Change& c : changes_) {
      if (units == 0) break;
      if (c.truncate) {
        if (ftruncate(fd_, c.offset) != 0) return errno;
        --units;
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(units, c.bytes.size()));
      if (const int error = WriteAll(fd_, c.bytes.data(), n, c.offset); error != 0) return error;
      units -= n;
    }
    return 0;
  }

 private:
  struct Change {
    bool truncate;  // a size change to `offset`; otherwise `bytes` written at `offset`
    off_t offset;
    std::string bytes;
  };
  int fd_;
  off_t size_;  // the size the file shows
  std::vector<Change> changes_;
};

// A name made since its folder was last synced.
struct NameChange {
  bool renamed = false;  // false: created (create, mknod, mkdir, symlink, link)
  Key folder;            // the folder of the new name
  std::string name;
  Key child;  // what the name refers to
  // A rename's old place, and what it replaced: a hard link in the stash (its name there) or
  // an empty folder (made again with its mode).
  Key oldFolder;
  std::string oldName;
  std::string stash;
  bool replacedFolder = false;
  mode_t replacedMode = 0;
};

// An open file or folder of the mount.
struct Handle {
  int fd = -1;
  DIR* dir = nullptr;
  Key key;
  bool sync = false;  // opened with O_SYNC or O_DSYNC
  std::string path;   // the name it was opened by
};

// Kills a writer at a chosen sync request (--kill-at-sync), once.
class SyncKiller {
 public:
  SyncKiller(std::string suffix, int at) : suffix_(std::move(suffix)), at_(at) {}

  // Called at every sync request, with the file's path for an fsync of a file (nullptr for a
  // folder); true when the caller was killed and the sync must not take effect.
  bool Strikes(const char* filePath) {
    if (done_) return false;
    const pid_t caller = fuse_get_context()->pid;
    auto it = seen_.find(caller);
    if (it == seen_.end()) {
      const std::string path = filePath != nullptr ? filePath : "";
      if (!path.ends_with(suffix_)) return false;
      it = seen_.emplace(caller, std::make_pair(0, path)).first;
    }
    if (it->second.first++ < at_) return false;
    done_ = true;
    std::fprintf(stderr,
                 "killed the writer (thread %d) at its sync request %d from its fsync of %s\n",
                 static_cast<int>(caller), at_, it->second.second.c_str());
    kill(caller, SIGKILL);
    return true;
  }

 private:
  std::string suffix_;
  int at_;
  bool done_ = false;
  // Each thread's sync requests since its first fsync of a SUFFIX file, and that file.
  std::map<pid_t, std::pair<int, std::string>> seen_;
};

class PowerLossFs {
 public:
  PowerLossFs(int root, std::string rootPath, std::optional<uint64_t> keepRandomPrefix)
      : root_(root),
        rootPath_(std::move(rootPath)),
        stashPath_(rootPath_ + ".stash"),
        keepRandomPrefix_(keepRandomPrefix) {
    struct stat st {};
    fstat(root_, &st);
    rootKey_ = KeyOf(st);
  }

  int root() const { return root_; }

  // The pending state of a file, made from a descriptor of it when there is none yet.
  PendingFile* Pending(const Key& key, int fd) {
    auto it = files_.find(key);
    if (it != files_.end()) return it->second.get();
    struct stat st {};
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0 || fstat(own, &st) != 0) {
      if (own >= 0) close(own);
      return nullptr;
    }
    return files_.emplace(key, std::make_unique<PendingFile>(own, st.st_size)).first->second.get();
  }
  const PendingFile* Find(const Key& key) const {
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : it->second.get();
  }
  // A new inode took this key: whatever was pending for an old one is gone with it.
  void Forget(const Key& key) { files_.erase(key); }

  // fsync of a file: its pending changes go to DISK.
  int Sync(const Key& key) {
    auto it = files_.find(key);
    if (it == files_.end()) return 0;
    const int error = it->second->Apply(UINT64_MAX);
    if (error != 0) return -error;
    files_.erase(it);
    return 0;
  }

  // Records the name at `path` (just made) as pending in its folder.
  void Created(const char* path) {
    NameChange change;
    if (!Lookup(path, change.folder, change.name, change.child)) return;
    names_.push_back(std::move(change));
  }

  void Renamed(NameChange change) { names_.push_back(std::move(change)); }

  // fsync of a folder: the names made in it are durable.
  void SyncFolder(const Key& folder) {
    std::erase_if(names_, [&](const NameChange& c) {
      if (c.folder != folder) return false;
      if (!c.stash.empty()) unlinkat(StashFd(), c.stash.c_str(), 0);
      return true;
    });
  }

  // A free name in the stash folder (made on first use), or "" when it cannot be made.
  std::string NewStashName() {
    if (StashFd() < 0) return std::string();
    return std::to_string(++stashCount_);
  }
  int StashFd() {
    if (stashFd_ < 0) {
      mkdir(stashPath_.c_str(), 0700);
      stashFd_ = open(stashPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return stashFd_;
  }

  // Folder, name and target of the entry at `path`.
  bool Lookup(const char* path, Key& folder, std::string& name, Key& child) const {
    const auto [dir, last] = SplitPath(path);
    struct stat st {};
    if (fstatat(root_, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    folder = KeyOf(st);
    if (fstatat(root_, Join(dir, last).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    child = KeyOf(st);
    name = last;
    return true;
  }

  // The power cut: drops (or with a random prefix, partly keeps) what no sync covered.
  void Cut() {
    std::mt19937_64 random(keepRandomPrefix_.value_or(0));
    auto prefix = [&](uint64_t total) {
      if (!keepRandomPrefix_) return uint64_t{0};
      return std::uniform_int_distribution<uint64_t>(0, total)(random);
    };
    uint64_t units = 0, kept = 0;
    for (const auto& [key, file] : files_) {
      const uint64_t total = file->Units();
      const uint64_t keep = prefix(total);
      file->Apply(keep);
      units += total;
      kept += keep;
    }
    const size_t changedFiles = files_.size();
    files_.clear();

    const size_t keepNames = static_cast<size_t>(prefix(names_.size()));
    for (size_t i = names_.size(); i > keepNames; --i) Undo(names_[i - 1]);
    std::error_code ec;
    fs::remove_all(stashPath_, ec);
    std::fprintf(stderr,
                 "power cut: %zu files with unsynced changes, %llu of %llu units dropped; %zu of "
                 "%zu unsynced names undone\n",
                 changedFiles, static_cast<unsigned long long>(units - kept),
                 static_cast<unsigned long long>(units), names_.size() - keepNames, names_.size());
    names_.clear();
  }

 private:
  // The path (relative to DISK) of the folder `key`, if it is still there.
  std::optional<std::string> FolderPath(const Key& key) const {
    if (key == rootKey_) return std::string(".");
    std::error_code ec;
    for (fs::recursive_directory_iterator it(rootPath_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      struct stat st {};
      if (lstat(it->path().c_str(), &st) == 0 && KeyOf(st) == key)
        return fs::relative(it->path(), rootPath_, ec).string();
    }
    return std::nullopt;
  }

  void Remove(const std::string& rel) {
    std::error_code ec;
    fs::remove_all(fs::path(rootPath_) / rel, ec);
  }

  // Takes back a name change, unless its name refers to something else by now.
  void Undo(const NameChange& c) {
    const std::optional<std::string> folder = FolderPath(c.folder);
    if (!folder) return;  // gone with its own folder
    const std::string path = Join(*folder, c.name);
    struct stat st {};
    if (fstatat(root_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || KeyOf(st) != c.child) return;
    if (!c.renamed) return Remove(path);
    const std::optional<std::string> oldFolder = FolderPath(c.oldFolder);
    const std::string oldPath = oldFolder ? Join(*oldFolder, c.oldName) : std::string();
    if (!oldFolder || fstatat(root_, oldPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        renameat(root_, path.c_str(), root_, oldPath.c_str()) != 0) {
      Remove(path);
    }
    if (!c.stash.empty()) {
      renameat(StashFd(), c.stash.c_str(), root_, path.c_str());
    } else if (c.replacedFolder) {
      mkdirat(root_, path.c_str(), c.replacedMode);
    }
  }

  int root_;
  std::string rootPath_;
  std::string stashPath_;
  Key rootKey_;
  std::optional<uint64_t> keepRandomPrefix_;
  std::map<Key, std::unique_ptr<PendingFile>> files_;
  std::vector<NameChange> names_;
  int stashFd_ = -1;
  uint64_t stashCount_ = 0;
};

PowerLossFs* g_fs = nullptr;
SyncKiller* g_killer = nullptr;

Handle* HandleOf(const fuse_file_info* fi) {
  return reinterpret_cast<Handle*>(static_cast<uintptr_t>(fi->fh));
}

int Fail() {
  return -errno;
}

// The flags for the disk file behind an open: always readable and writable where it can be
// (pending writes are applied through it), never appending (writes go to their offsets),
// never truncating (a truncate is a pending change) and never synchronous.
int DiskFlags(int flags) {
  return (flags & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_DIRECT | O_SYNC |
                    O_DSYNC | O_NOCTTY)) |
         O_RDWR | O_CLOEXEC;
}

// Sets up the handle of a file just opened on DISK; `truncate`: the open asked for O_TRUNC.
int OpenHandle(const char* path, int fd, fuse_file_info* fi, bool truncate) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return -error;
  }
  auto* h = new Handle;
  h->fd = fd;
  h->key = KeyOf(st);
  h->sync = (fi->flags & (O_SYNC | O_DSYNC)) != 0;
  h->path = path;
  if (truncate && S_ISREG(st.st_mode)) {
    PendingFile* p = g_fs->Pending(h->key, fd);
    if (p == nullptr) {
      const int error = errno;
      close(fd);
      delete h;
      return -error;
    }
    p->Truncate(0);
    if (h->sync) g_fs->Sync(h->key);
  }
  fi->fh = reinterpret_cast<uintptr_t>(h);
  fi->direct_io = 1;
  return 0;
}

// Opens the existing disk file at `rel` for `flags`, readable and writable where it can be.
int OpenDisk(const std::string& rel, int flags) {
  int fd = openat(g_fs->root(), rel.c_str(), DiskFlags(flags));
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EISDIR || errno == EROFS))
    fd = openat(g_fs->root(), rel.c_str(), (DiskFlags(flags) & ~O_ACCMODE) | (flags & O_ACCMODE));
  return fd;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  return g_fs;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) {
    if (fstat(HandleOf(fi)->fd, st) != 0) return Fail();
  } else if (fstatat(g_fs->root(), Rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail();
  }
  if (const PendingFile* p = g_fs->Find(KeyOf(*st)); p != nullptr) {
    st->st_size = p->size();
    st->st_blocks = (p->size() + 511) / 512;
  }
  return 0;
}

int ReadLink(const char* path, char* out, size_t size) {
  if (size == 0) return -EINVAL;
  const ssize_t n = readlinkat(g_fs->root(), Rel(path).c_str(), out, size - 1);
  if (n < 0) return Fail();
  out[n] = '\0';
  return 0;
}

int MkNod(const char* path, mode_t mode, dev_t rdev) {
  if (mknodat(g_fs->root(), Rel(path).c_str(), mode, rdev) != 0) return Fail();
  struct stat st {};
  if (fstatat(g_fs->root(), Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    g_fs->Forget(KeyOf(st));
  g_fs->Created(path);
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  if (mkdirat(g_fs->root(), Rel(path).c_str(), mode) != 0) return Fail();
  g_fs->Created(path);
  return 0;
}

int Unlink(const char* path) {
  return unlinkat(g_fs->root(), Rel(path).c_str(), 0) == 0 ? 0 : Fail();
}

int RmDir(const char* path) {
  return unlinkat(g_fs->root(), Rel(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : Fail();
}

int SymLink(const char* target, const char* path) {
  if (symlinkat(target, g_fs->root(), Rel(path).c_str()) != 0) return Fail();
  g_fs->Created(path);
  return 0;
}

int Link(const char* from, const char* to) {
  if (linkat(g_fs->root(), Rel(from).c_str(), g_fs->root(), Rel(to).c_str(), 0) != 0) return Fail();
  g_fs->Created(to);
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  NameChange change;
  change.renamed = true;
  if (!g_fs->Lookup(from, change.oldFolder, change.oldName, change.child)) return Fail();
  const auto [toDir, toName] = SplitPath(to);
  struct stat st {};
  if (fstatat(g_fs->root(), toDir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  change.folder = KeyOf(st);
  change.name = toName;
  const std::string toRel = Join(toDir, toName);
  const bool replaces = fstatat(g_fs->root(), toRel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (replaces && KeyOf(st) == change.child) {
    // Two names of one file: the rename changes nothing.
    return renameat2(g_fs->root(), Rel(from).c_str(), g_fs->root(), toRel.c_str(), flags) == 0
               ? 0
               : Fail();
  }
  if (replaces && (flags & RENAME_NOREPLACE) == 0) {
    if (S_ISDIR(st.st_mode)) {
      change.replacedFolder = true;
      change.replacedMode = st.st_mode & 07777;
    } else {
      change.stash = g_fs->NewStashName();
      if (change.stash.empty() ||
          linkat(g_fs->root(), toRel.c_str(), g_fs->StashFd(), change.stash.c_str(), 0) != 0)
        return -EIO;
    }
  }
  if (renameat2(g_fs->root(), Rel(from).c_str(), g_fs->root(), toRel.c_str(), flags) != 0) {
    const int error = errno;
    if (!change.stash.empty()) unlinkat(g_fs->StashFd(), change.stash.c_str(), 0);
    return -error;
  }
  g_fs->Renamed(std::move(change));
  return 0;
}

int ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) return fchmod(HandleOf(fi)->fd, mode) == 0 ? 0 : Fail();
  return fchmodat(g_fs->root(), Rel(path).c_str(), mode, 0) == 0 ? 0 : Fail();
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) return fchown(HandleOf(fi)->fd, uid, gid) == 0 ? 0 : Fail();
  return fchownat(g_fs->root(), Rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : Fail();
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  int fd = -1;
  bool own = false;
  if (fi != nullptr && fi->fh != 0) {
    fd = HandleOf(fi)->fd;
  } else {
    fd = openat(g_fs->root(), Rel(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail();
    own = true;
  }
  struct stat st {};
  int result = 0;
  if (fstat(fd, &st) != 0) {
    result = Fail();
  } else if (PendingFile* p = g_fs->Pending(KeyOf(st), fd); p == nullptr) {
    result = Fail();
  } else {
    p->Truncate(size);
    if (fi != nullptr && fi->fh != 0 && HandleOf(fi)->sync) result = g_fs->Sync(KeyOf(st));
  }
  if (own) close(fd);
  return result;
}

int Open(const char* path, fuse_file_info* fi) {
  const int fd = OpenDisk(Rel(path), fi->flags);
  if (fd < 0) return Fail();
  return OpenHandle(path, fd, fi,
                    (fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY);
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  const std::string rel = Rel(path);
  int fd = openat(g_fs->root(), rel.c_str(), DiskFlags(fi->flags) | O_CREAT | O_EXCL, mode);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0) g_fs->Forget(KeyOf(st));
    g_fs->Created(path);
    return OpenHandle(path, fd, fi, false);
  }
  if (errno != EEXIST || (fi->flags & O_EXCL) != 0) return Fail();
  fd = OpenDisk(rel, fi->flags);
  if (fd < 0) return Fail();
  return OpenHandle(path, fd, fi, (fi->flags & O_TRUNC) != 0);
}

int Read(const char*, char* out, size_t size, off_t offset, fuse_file_info* fi) {
  const Handle* h = HandleOf(fi);
  if (const PendingFile* p = g_fs->Find(h->key); p != nullptr)
    return static_cast<int>(p->Read(out, size, offset));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(h->fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail();
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int Write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  const Handle* h = HandleOf(fi);
  PendingFile* p = g_fs->Pending(h->key, h->fd);
  if (p == nullptr) return Fail();
  p->Write(offset, data, size);
  if (h->sync) {
    if (const int error = g_fs->Sync(h->key); error != 0) return error;
  }
  return static_cast<int>(size);
}

int StatFs(const char*, struct statvfs* st) {
  return fstatvfs(g_fs->root(), st) == 0 ? 0 : Fail();
}

int Release(const char*, fuse_file_info* fi) {
  Handle* h = HandleOf(fi);
  close(h->fd);
  delete h;
  return 0;
}

int FSync(const char*, int, fuse_file_info* fi) {
  if (g_killer != nullptr && g_killer->Strikes(HandleOf(fi)->path.c_str())) return -EIO;
  return g_fs->Sync(HandleOf(fi)->key);
}

int OpenDir(const char* path, fuse_file_info* fi) {
  const int fd = openat(g_fs->root(), Rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail();
  struct stat st {};
  DIR* dir = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  auto* h = new Handle;
  h->fd = fd;
  h->dir = dir;
  h->key = KeyOf(st);
  fi->fh = reinterpret_cast<uintptr_t>(h);
  return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
            fuse_readdir_flags) {
  Handle* h = HandleOf(fi);
  rewinddir(h->dir);
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(h->dir);
    if (entry == nullptr) break;
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return 0;
  }
  return errno == 0 ? 0 : Fail();
}

int ReleaseDir(const char*, fuse_file_info* fi) {
  Handle* h = HandleOf(fi);
  closedir(h->dir);
  delete h;
  return 0;
}

int FSyncDir(const char*, int, fuse_file_info* fi) {
  if (g_killer != nullptr && g_killer->Strikes(nullptr)) return -EIO;
  g_fs->SyncFolder(HandleOf(fi)->key);
  return 0;
}

int UTimeNs(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) return futimens(HandleOf(fi)->fd, tv) == 0 ? 0 : Fail();
  return utimensat(g_fs->root(), Rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : Fail();
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.fsync = FSync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FSyncDir;
  ops.utimens = UTimeNs;
  return ops;
}

int Usage() {
  std::fprintf(stderr,
               "usage: orbitrace-powerloss-fs [--keep-random-prefix SEED] DISK MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<uint64_t> keepRandomPrefix;
  std::optional<SyncKiller> killer;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep-random-prefix" && i + 1 < argc) {
      char* end = nullptr;
      keepRandomPrefix = std::strtoull(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0') return Usage();
    } else if (arg == "--kill-at-sync" && i + 1 < argc) {
      const std::string value = argv[++i];
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) return Usage();
      char* end = nullptr;
      const long at = std::strtol(value.c_str() + colon + 1, &end, 10);
      if (end == value.c_str() + colon + 1 || *end != '\0' || at < 0 || at > 1000) return Usage();
      killer.emplace(value.substr(0, colon), static_cast<int>(at));
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) return Usage();

  char* disk = realpath(paths[0].c_str(), nullptr);
  const int root = disk == nullptr ? -1 : open(disk, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    std::fprintf(stderr, "cannot open the disk folder %s: %s\n", paths[0].c_str(),
                 std::strerror(errno));
    return 1;
  }
  PowerLossFs state(root, disk, keepRandomPrefix);
  std::free(disk);
  g_fs = &state;
  if (killer) g_killer = &*killer;

  // The stop signals end the daemon whatever its starter blocked, and a parent that asked for
  // a kill at its death gets a power cut instead, so that the mount does not outlive it.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  int deathSignal = 0;
  if (prctl(PR_GET_PDEATHSIG, &deathSignal) == 0 && deathSignal != 0)
    prctl(PR_SET_PDEATHSIG, SIGTERM);

  std::vector<std::string> words = {argv[0], "-o",
                                    "default_permissions,fsname=powerloss,subtype=powerloss"};
  std::vector<char*> fuseArgv;
  for (std::string& w : words) fuseArgv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), fuseArgv.data());
  const fuse_operations ops = Operations();
  fuse* f = fuse_new(&args, &ops, sizeof ops, &state);
  if (f == nullptr) return 1;
  if (fuse_mount(f, paths[1].c_str()) != 0) {
    std::fprintf(stderr, "cannot mount on %s\n", paths[1].c_str());
    fuse_destroy(f);
    return 3;
  }
  fuse_session* session = fuse_get_session(f);
  if (fuse_set_signal_handlers(session) != 0) {
    fuse_unmount(f);
    fuse_destroy(f);
    return 1;
  }
  std::fprintf(stderr, "mounted %s on %s\n", paths[0].c_str(), paths[1].c_str());
  const int loop = fuse_loop(f);
  fuse_remove_signal_handlers(session);
  fuse_unmount(f);
  state.Cut();
  fuse_destroy(f);
  return loop < 0 ? 1 : 0;
}
