#include "platform/DirWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "platform/FileSystem.h"
#include "platform/OsError.h"

namespace orbitrace {

namespace {

uint32_t MaskOf(uint32_t filter) {
  uint32_t mask = 0;
  if (filter & kWatchNames) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (filter & kWatchAttributes) mask |= IN_ATTRIB;
  if (filter & kWatchWrites) mask |= IN_CLOSE_WRITE;
  return mask;
}

}  // namespace

// One inotify instance with a watch for each folder of the watched tree.
struct DirWatch::Impl {
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  void AddTree(const std::string& path);
  int AddFolder(const std::string& path, bool isRoot);
  void Resync();
  bool ReadChanges();

  int fd = -1;
  int rootWd = -1;
  bool subtree = false;
  uint32_t filterMask = 0;
  uint32_t watchMask = 0;
  std::string root;
  std::unordered_map<int, std::string> paths;
};

DirWatch::DirWatch() = default;

DirWatch::~DirWatch() {
  Close();
}

bool DirWatch::Open(const std::string& path, bool subtree, uint32_t filter) {
  Close();
  auto impl = std::make_unique<Impl>();
  impl->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return false;
  impl->subtree = subtree;
  impl->root = ExcludeTrailingSlashes(path);
  impl->filterMask = MaskOf(filter);
  // A subtree watch also needs to see folders arrive and leave to keep its watch set current.
  impl->watchMask = impl->filterMask | (subtree ? (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM) : 0u);
  impl->rootWd = impl->AddFolder(impl->root, true);
  if (impl->rootWd < 0) return false;
  if (subtree) impl->AddTree(impl->root);
  impl_ = std::move(impl);
  return true;
}

void DirWatch::Close() {
  impl_.reset();
}

bool DirWatch::ReadChanges() {
  return impl_ != nullptr && impl_->ReadChanges();
}

int DirWatch::Impl::AddFolder(const std::string& path, bool isRoot) {
  // The root may be reached through a link; folders below it are never followed through one.
  const uint32_t flags = IN_ONLYDIR | (isRoot ? 0u : static_cast<uint32_t>(IN_DONT_FOLLOW));
  const int wd = inotify_add_watch(fd, path.c_str(), watchMask | flags);
  if (wd >= 0) paths[wd] = path;
  return wd;
}

void DirWatch::Impl::AddTree(const std::string& path) {
  // Iterative, so that a deeply nested tree cannot exhaust the stack.
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    if (folder != root && AddFolder(folder, false) < 0) continue;
    for (const DirEntry& e : ListDirectory(folder)) {
      if (e.isDir && !e.isSymlink) pending.push_back(JoinPath(folder, e.name));
    }
  }
}

void DirWatch::Impl::Resync() {
  // Re-adding a watched folder returns its existing watch and records its current path; the
  // watches of folders no longer in the tree are removed.
  std::unordered_map<int, std::string> old;
  old.swap(paths);
  rootWd = AddFolder(root, true);
  if (rootWd >= 0) AddTree(root);
  for (const auto& [wd, path] : old) {
    if (paths.find(wd) == paths.end()) inotify_rm_watch(fd, wd);
  }
}

bool DirWatch::Impl::ReadChanges() {
  bool changed = false;
  bool resync = false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        changed = true;
        resync = true;
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        paths.erase(ev->wd);
        continue;
      }
      if (ev->mask & filterMask) changed = true;
      if (!subtree || !(ev->mask & IN_ISDIR) || ev->len == 0) continue;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
        const auto it = paths.find(ev->wd);
        if (it != paths.end()) AddTree(JoinPath(it->second, ev->name));
      }
      // A folder moved away (or within the tree) leaves stale paths behind.
      if (ev->mask & IN_MOVED_FROM) resync = true;
    }
  }
  if (resync && subtree) Resync();
  return changed;
}

WakeEvent::WakeEvent() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void WakeEvent::Signal() {
  const uint64_t one = 1;
  // Only a counter already at its limit refuses the write, and that one wakes the waiter anyway.
  if (handle_ >= 0) {
    RetryOnInterrupt([&] { return ::write(static_cast<int>(handle_), &one, sizeof one); });
  }
}

ChangeWait ChangeWaiter::Wait(const std::vector<DirWatch*>& watches, const WakeEvent& wake,
                              std::vector<size_t>& ready, uint32_t timeoutMs) {
  ready.clear();
  if (wake.handle_ < 0) return ChangeWait::Failed;
  const int pollMs = timeoutMs == 0 ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  fds.push_back(pollfd{static_cast<int>(wake.handle_), POLLIN, 0});
  for (size_t i = 0; i < watches.size(); ++i) {
    if (watches[i] == nullptr || !watches[i]->IsOpen()) continue;
    fds.push_back(pollfd{watches[i]->impl_->fd, POLLIN, 0});
    index.push_back(i);
  }
  const int n = RetryOnInterrupt([&] { return ::poll(fds.data(), fds.size(), pollMs); });
  if (n < 0) return ChangeWait::Failed;
  if (n == 0) return ChangeWait::TimedOut;
  if (fds[0].revents & POLLIN) return ChangeWait::Woken;
  for (size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents & (POLLERR | POLLNVAL)) return ChangeWait::Failed;
  }
  for (size_t k = 1; k < fds.size(); ++k) {
    if (fds[k].revents & POLLIN) ready.push_back(index[k - 1]);
  }
  return ChangeWait::Changed;
}

}  // namespace orbitrace
