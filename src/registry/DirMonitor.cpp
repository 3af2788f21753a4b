#include "registry/DirMonitor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "core/RescanRequests.h"
#include "platform/FileSystem.h"
#include "registry/RegistryFiles.h"

namespace orbitrace {

namespace {

// What the folder slots report: names, attributes and saves in place.
constexpr uint32_t kFolderFilter = kWatchNames | kWatchAttributes | kWatchWrites;

constexpr uint32_t kSlotBits[DirMonitor::kSlotCount] = {kUpdateDeviceList, 0, kUpdatePasswords,
                                                        kUpdateRedirect};

// The version of the regular file at `path`; nullopt when there is none.
std::optional<FileVersion> VersionOf(const std::string& path) {
  FileVersion version;
  if (!GetFileVersion(path, version)) return std::nullopt;
  return version;
}

// FNV-1a, 64 bits.
void Mix(uint64_t& hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
}

// Folders below this depth are not listed: operator folders are flat or nearly so, and a
// rescan must stay cheap on a network file system.
constexpr int kMaxRescanDepth = 8;

void MixTree(uint64_t& hash, const std::string& folder, int depth) {
  for (const DirEntry& entry : ListDirectory(folder)) {
    Mix(hash, entry.name.data(), entry.name.size() + 1);  // with the terminating zero
    const std::string path = JoinPath(folder, entry.name);
    if (entry.isDir) {
      // Links to folders are not followed, as the watch does not follow them.
      if (!entry.isSymlink && depth < kMaxRescanDepth) MixTree(hash, path, depth + 1);
      Mix(hash, "/", 1);
      continue;
    }
    FileVersion v;
    if (GetFileVersion(path, v)) {
      const int64_t fields[] = {static_cast<int64_t>(v.device), static_cast<int64_t>(v.inode),
                                v.size, v.changeTimeNs, v.modifyTimeNs};
      Mix(hash, fields, sizeof fields);
    }
  }
}

// A value that changes whenever a file below `folder` is added, removed, renamed, written or
// has its attributes changed (the order of the listing counts too, which at worst gives one
// rescan too many). A missing folder has a value of its own.
uint64_t TreeFingerprint(const std::string& folder) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  if (folder.empty() || !DirectoryExists(folder)) return hash ^ 1;
  MixTree(hash, folder, 0);
  return hash;
}

}  // namespace

DirMonitor::DirMonitor(MainLoop& loop, const Settings& settings, Handlers handlers,
                       uint32_t rescanMs)
    : loop_(loop), settings_(settings), handlers_(std::move(handlers)), rescanMs_(rescanMs) {
  watches_[kSlotDBF].Open(settings.DBFDir, true, kFolderFilter);
  // The program folder's own entries only: the settings and replacement files are looked at
  // whenever any of them changes, is saved in place, appears or goes.
  watches_[kSlotProgram].Open(
      settings.ProgramDir.empty() ? std::string(1, kPathDelim) : settings.ProgramDir, false,
      kFolderFilter);
  watches_[kSlotPasswords].Open(settings.PasswordsDir, true, kFolderFilter);
  watches_[kSlotRedirect].Open(settings.RedirectDir, true, kFolderFilter);
  // The file versions are taken together with the watches, so that a change made before the
  // thread gets to run is still noticed.
  settingsVersion_ = VersionOf(settings.ConfigFile);
  watchSettings_ = settingsVersion_.has_value();
  replaceVersion_ = VersionOf(JoinPath(settings.ProgramDir, kDevReplaceIniFile));
  if (rescanMs_ != 0) {
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
      const std::string folder = SlotFolder(slot);
      if (!folder.empty()) fingerprints_[slot] = TreeFingerprint(folder);
    }
  }
}

std::string DirMonitor::SlotFolder(size_t slot) const {
  switch (slot) {
    case kSlotDBF:
      return settings_.DBFDir;
    case kSlotPasswords:
      return settings_.PasswordsDir;
    case kSlotRedirect:
      return settings_.RedirectDir;
    default:
      return {};
  }
}

void DirMonitor::Rescan() {
  for (size_t slot = 0; slot < kSlotCount; ++slot) {
    if (Terminated()) return;
    const std::string folder = SlotFolder(slot);
    if (folder.empty()) continue;
    const uint64_t now = TreeFingerprint(folder);
    if (now == fingerprints_[slot]) continue;
    fingerprints_[slot] = now;
    HandleSlot(slot);
  }
  if (!Terminated()) HandleSlot(kSlotProgram);
}

DirMonitor::~DirMonitor() {
  Stop();
}

void DirMonitor::Stop() {
  if (stopped_) return;
  stopped_ = true;
  Terminate();
  wake_.Signal();
  WaitFor();
  for (DirWatch& w : watches_) w.Close();
}

void DirMonitor::RunOnMain(const std::function<void()>& fn) {
  if (!fn) return;
  std::optional<std::string> error;
  loop_.Send([&] {
    try {
      fn();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (error && handlers_.reportError) {
    handlers_.reportError("Исключение в TDirMonitor::Execute." + *error);
  }
}

void DirMonitor::HandleSlot(size_t slot) {
  if (slot != kSlotProgram) {
    const uint32_t bit = kSlotBits[slot];
    RunOnMain([this, bit] {
      if (handlers_.requestRescan) handlers_.requestRescan(bit);
    });
    return;
  }
  // Each new state is recorded before its action runs, so that it runs once. A settings file
  // that has gone is not reloaded (the reload would only write a new one); its return is a
  // new version and reloads.
  if (watchSettings_) {
    const std::optional<FileVersion> settingsNow = VersionOf(settings_.ConfigFile);
    if (settingsNow != settingsVersion_) {
      settingsVersion_ = settingsNow;
      if (settingsNow) RunOnMain(handlers_.reloadSettings);
    }
  }
  // The replacement list follows its file in every state: new, changed and gone.
  const std::optional<FileVersion> replaceNow =
      VersionOf(JoinPath(settings_.ProgramDir, kDevReplaceIniFile));
  if (replaceNow != replaceVersion_) {
    replaceVersion_ = replaceNow;
    RunOnMain(handlers_.updateReplaceList);
  }
}

void DirMonitor::Execute() {
  try {
    std::vector<DirWatch*> watches;
    for (DirWatch& w : watches_) watches.push_back(&w);
    std::vector<size_t> ready;
    using SteadyClock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(rescanMs_);
    auto nextRescan = SteadyClock::now() + interval;
    while (!Terminated()) {
      // Notifications do not put the rescan off: it runs at its interval however busy the
      // folders are.
      uint32_t waitMs = 0;
      if (rescanMs_ != 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(nextRescan - SteadyClock::now());
        waitMs = static_cast<uint32_t>(std::max<int64_t>(left.count(), 1));
      }
      const ChangeWait result = ChangeWaiter::Wait(watches, wake_, ready, waitMs);
      if (rescanMs_ != 0 && SteadyClock::now() >= nextRescan) {
        Rescan();
        nextRescan = SteadyClock::now() + interval;
      }
      if (result == ChangeWait::TimedOut) continue;
      if (result != ChangeWait::Changed) return;
      for (size_t slot : ready) {
        if (Terminated()) return;
        if (!watches_[slot].ReadChanges()) continue;
        // The rescan compares against the folder as it is now, so that it does not request
        // again what this notification requests (the rebuild reads the folder later still).
        if (rescanMs_ != 0 && !SlotFolder(slot).empty())
          fingerprints_[slot] = TreeFingerprint(SlotFolder(slot));
        HandleSlot(slot);
      }
    }
  } catch (const std::exception& e) {
    if (handlers_.reportError)
      handlers_.reportError(std::string("Исключение в TDirMonitor::Execute.") + e.what());
  }
}

}  // namespace orbitrace
