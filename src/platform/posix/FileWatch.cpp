#include "platform/FileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/MountInfo.h"

namespace orbitrace {

namespace {

// A file: written, truncated, attributes or link count changed (a rename over it or a delete
// drops its links), moved or deleted itself. Links are followed, as the reader's open follows
// them: the watch is on what is read.
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
// A file its watcher writes itself: all of the above but the writes.
constexpr uint32_t kNameMask = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// Its folder: moved or deleted as a whole (a new folder may then stand at the old name).
constexpr uint32_t kFolderMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// Every watch of one file shares the system's single watch of it, whose mask is the union of
// theirs; each is told only of the notices its own mask asks for.
constexpr uint32_t kMasks[] = {kFileMask, kNameMask, kFolderMask};

// A watch's place among the watcher's states: the system's watch and the mask asked for.
uint64_t KeyOf(int wd, uint32_t mask) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(wd)) << 32) | mask;
}

}  // namespace

struct FileWatcher::State {
  State(Impl* i, int w, uint32_t m) : impl(i), wd(w), mask(m) {}
  ~State();
  Impl* const impl;
  const int wd;
  const uint32_t mask;
  std::atomic<bool> changed{false};
};

struct FileWatcher::Impl {
  ~Impl() {
    if (reader.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stopFd, &one, sizeof one);
      reader.join();
    }
    if (fd >= 0) ::close(fd);
    if (stopFd >= 0) ::close(stopFd);
  }

  // With `mu` held: the state of a new watch of `path`, or the unchanged one already kept for the
  // same file (the system gives one watch per file). Null when the file cannot be watched.
  // `changed` takes a changed state looked at, so that the caller lets go of it only once `mu`
  // is released: a state's destructor takes `mu`.
  std::shared_ptr<State> AddLocked(const std::string& path, uint32_t mask,
                                   std::shared_ptr<State>& changed) {
    // At the system's limit of watches every try would fail again (and cost two system calls
    // per read of an unwatched file) until one of ours is let go.
    if (full || !Start()) return nullptr;
    // The mask is added to what the file's watch asks for already, never put in its place.
    const int wd = inotify_add_watch(fd, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) {
      full = errno == ENOSPC || errno == ENOMEM;
      return nullptr;
    }
    const uint64_t key = KeyOf(wd, mask);
    const auto it = states.find(key);
    if (it != states.end()) {
      std::shared_ptr<State> kept = it->second.weak.lock();
      if (kept && !kept->changed.load(std::memory_order_acquire)) return kept;
      changed = std::move(kept);
    }
    auto state = std::make_shared<State>(this, wd, mask);
    states[key] = Entry{state.get(), state};
    return state;
  }

  // With `mu` held: whether any state is kept for the system's watch `wd`.
  bool Watched(int wd) const {
    for (uint32_t mask : kMasks) {
      if (states.count(KeyOf(wd, mask)) != 0) return true;
    }
    return false;
  }

  // With `mu` held: the descriptors and the reading thread, made at the first watch.
  bool Start() {
    if (fd >= 0) return true;
    if (failed) return false;
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stopFd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0 || stopFd < 0) {
      failed = true;
      if (fd >= 0) ::close(fd);
      fd = -1;
      return false;
    }
    try {
      reader = std::thread([this] { ReadNotices(); });
    } catch (const std::system_error&) {
      ::close(fd);
      fd = -1;
      failed = true;
      return false;
    }
    return true;
  }

  void ReadNotices() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) Drain();
    }
  }

  // Reads every pending notice and sets the flags of the watches it names.
  void Drain() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: nothing more for now
      std::lock_guard<std::mutex> lock(mu);
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          // Notices were lost: any file may have changed.
          for (auto& [wd, entry] : states) entry.state->changed.store(true);
          continue;
        }
        // The system has dropped the watch (the file is gone, or the watch was removed).
        const bool dropped = (ev->mask & IN_IGNORED) != 0;
        for (uint32_t mask : kMasks) {
          const auto it = states.find(KeyOf(ev->wd, mask));
          if (it == states.end()) continue;
          if (dropped || (ev->mask & mask & IN_ALL_EVENTS) != 0) {
            it->second.state->changed.store(true, std::memory_order_release);
          }
          if (dropped) {
            states.erase(it);
            full = false;
          }
        }
      }
    }
  }

  struct Entry {
    State* state;  // the latest state of the watch; its changed flag is the one notices set
    std::weak_ptr<State> weak;
  };

  std::mutex mu;
  int fd = -1;
  int stopFd = -1;
  bool failed = false;
  bool full = false;  // the last watch was refused for want of room; cleared when one goes
  std::thread reader;
  std::unordered_map<uint64_t, Entry> states;  // by KeyOf()
};

FileWatcher::State::~State() {
  std::lock_guard<std::mutex> lock(impl->mu);
  const auto it = impl->states.find(KeyOf(wd, mask));
  // A newer state of the same watch keeps it.
  if (it == impl->states.end() || it->second.state != this) return;
  impl->states.erase(it);
  // So does a watch of the same file that asks for other notices.
  if (impl->Watched(wd)) return;
  inotify_rm_watch(impl->fd, wd);
  impl->full = false;
}

FileWatcher::Watch::Watch(std::shared_ptr<State> file, std::shared_ptr<State> folder)
    : file_(std::move(file)), folder_(std::move(folder)) {}

FileWatcher::Watch::~Watch() = default;

bool FileWatcher::Watch::Changed() const {
  return file_->changed.load(std::memory_order_acquire) ||
         folder_->changed.load(std::memory_order_acquire);
}

FileWatcher::FileWatcher() : impl_(std::make_unique<Impl>()) {}

FileWatcher::~FileWatcher() = default;

std::shared_ptr<const FileWatcher::Watch> FileWatcher::Add(const std::string& path,
                                                           Notices notices) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  // Declared before the lock, so that they are let go of after it is released: a state's
  // destructor takes it.
  std::shared_ptr<State> folderState, fileState, changedFolder, changedFile;
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The folder first: a file watched after it was moved away with its folder is seen through
  // the folder's notice.
  folderState = impl_->AddLocked(folder, kFolderMask, changedFolder);
  if (!folderState) return nullptr;
  fileState = impl_->AddLocked(path, notices == Notices::Any ? kFileMask : kNameMask, changedFile);
  if (!fileState) return nullptr;
  return std::make_shared<const Watch>(fileState, folderState);
}

bool ChangesSeenLocally(const std::string& folder) {
  const FolderMount found = FindFolderMount(folder);
  if (found.lookup != MountLookup::Found) return false;
  // Disk and memory file systems whose every change is made by this kernel. Not overlay (its
  // layers can be changed beneath it), nor any network, cluster or FUSE file system.
  static constexpr std::string_view kLocal[] = {"ext2",  "ext3", "ext4",    "xfs",
                                                "btrfs", "f2fs", "tmpfs",   "reiserfs",
                                                "jfs",   "zfs",  "bcachefs"};
  for (std::string_view type : kLocal) {
    if (found.mount.fsType == type) return true;
  }
  return false;
}

}  // namespace orbitrace
