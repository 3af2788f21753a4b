#include "registry/DirMonitor.h"

#include <exception>
#include <optional>
#include <vector>

#include "core/RescanRequests.h"
#include "platform/FileSystem.h"
#include "registry/Layout.h"

namespace orbitrace {

namespace {

// What the folder slots report: names, attributes and saves in place.
constexpr uint32_t kFolderFilter = kWatchNames | kWatchAttributes | kWatchWrites;

constexpr uint32_t kSlotBits[TDirMonitor::kSlotCount] = {kUpdateDeviceList, 0, kUpdatePasswords,
                                                         kUpdateRedirect, kUpdateDispatcher};

// The version of the regular file at `path`; nullopt when there is none.
std::optional<FileVersion> VersionOf(const std::string& path) {
  FileVersion version;
  if (!GetFileVersion(path, version)) return std::nullopt;
  return version;
}

}  // namespace

TDirMonitor::TDirMonitor(MainLoop& loop, const TSettings& settings, bool watchDispatcher,
                         Handlers handlers)
    : loop_(loop), settings_(settings), handlers_(std::move(handlers)) {
  watches_[kSlotDBF].Open(settings.DBFDir, true, kFolderFilter);
  // The program folder's own entries only: the settings and replacement files are looked at
  // whenever any of them changes, is saved in place, appears or goes.
  watches_[kSlotProgram].Open(
      settings.ProgramDir.empty() ? std::string(1, kPathDelim) : settings.ProgramDir, false,
      kFolderFilter);
  watches_[kSlotPasswords].Open(settings.PasswordsDir, true, kFolderFilter);
  watches_[kSlotRedirect].Open(settings.RedirectDir, true, kFolderFilter);
  if (watchDispatcher) watches_[kSlotDispatcher].Open(settings.DispatcherDir, true, kFolderFilter);
  // The file versions are taken together with the watches, so that a change made before the
  // thread gets to run is still noticed.
  settingsVersion_ = VersionOf(settings.ConfigFile);
  watchSettings_ = settingsVersion_.has_value();
  replaceVersion_ = VersionOf(JoinPath(settings.ProgramDir, kDevReplaceIniFile));
}

TDirMonitor::~TDirMonitor() {
  Stop();
}

void TDirMonitor::Stop() {
  if (stopped_) return;
  stopped_ = true;
  Terminate();
  wake_.Signal();
  WaitFor();
  for (DirWatch& w : watches_) w.Close();
}

void TDirMonitor::RunOnMain(const std::function<void()>& fn) {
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

void TDirMonitor::HandleSlot(size_t slot) {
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

void TDirMonitor::Execute() {
  try {
    std::vector<DirWatch*> watches;
    for (DirWatch& w : watches_) watches.push_back(&w);
    std::vector<size_t> ready;
    while (!Terminated()) {
      if (ChangeWaiter::Wait(watches, wake_, ready) != ChangeWait::Changed) return;
      for (size_t slot : ready) {
        if (Terminated()) return;
        if (watches_[slot].ReadChanges()) HandleSlot(slot);
      }
    }
  } catch (const std::exception& e) {
    if (handlers_.reportError)
      handlers_.reportError(std::string("Исключение в TDirMonitor::Execute.") + e.what());
  }
}

}  // namespace orbitrace
