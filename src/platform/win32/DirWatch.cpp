#include "platform/DirWatch.h"

#include <algorithm>
#include <memory>

#include "platform/win32/WinApi.h"

namespace orbitrace {

namespace {

DWORD NotifyFilterOf(uint32_t filter) {
  DWORD mask = 0;
  if (filter & kWatchNames) mask |= FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
  if (filter & kWatchAttributes) mask |= FILE_NOTIFY_CHANGE_ATTRIBUTES;
  // Windows reports no "closed after writing"; what a save in place leaves behind is a new
  // last-write time, reported once the system updates it (when the writer closes the file or
  // sets the time, or when cached writes reach the disk).
  if (filter & kWatchWrites) mask |= FILE_NOTIFY_CHANGE_LAST_WRITE;
  return mask;
}

// The size of the buffer the system fills with notifications. Changes that arrive while no
// read is outstanding are kept by the system in a buffer of the same size; more than that is
// an overflow, reported as a read that returns nothing.
constexpr DWORD kBufferBytes = 64 * 1024;

}  // namespace

// A folder handle with one overlapped ReadDirectoryChangesW outstanding whenever the watch is
// armed; its completion signals `event`.
struct DirWatch::Impl {
  ~Impl() {
    if (armed) {
      // The outstanding read writes into `buffer` and `overlapped`: it has to be over before
      // they go.
      CancelIoEx(dir, &overlapped);
      DWORD bytes = 0;
      GetOverlappedResult(dir, &overlapped, &bytes, TRUE);
    }
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
    if (event != nullptr) CloseHandle(event);
  }

  // Starts the next read; false when the system refuses it.
  bool Arm() {
    ResetEvent(event);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    armed = ReadDirectoryChangesW(dir, buffer.get(), kBufferBytes, subtree ? TRUE : FALSE, filter,
                                  nullptr, &overlapped, nullptr) != FALSE;
    return armed;
  }

  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  // DWORD-aligned, as FILE_NOTIFY_INFORMATION records are.
  std::unique_ptr<DWORD[]> buffer{new DWORD[kBufferBytes / sizeof(DWORD)]};
  bool subtree = false;
  DWORD filter = 0;
  bool armed = false;
};

DirWatch::DirWatch() = default;

DirWatch::~DirWatch() {
  Close();
}

bool DirWatch::Open(const std::string& path, bool subtree, uint32_t filter) {
  Close();
  auto impl = std::make_unique<Impl>();
  impl->dir =
      CreateFileW(win32::Widen(path).c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (impl->dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(impl->dir, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  impl->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->event == nullptr) return false;
  impl->subtree = subtree;
  impl->filter = NotifyFilterOf(filter);
  if (!impl->Arm()) return false;
  impl_ = std::move(impl);
  return true;
}

void DirWatch::Close() {
  impl_.reset();
}

bool DirWatch::ReadChanges() {
  if (impl_ == nullptr) return false;
  Impl& w = *impl_;
  bool changed = false;
  // Every completed read is a change: the system only reports what the filter asks for. A
  // read that completes as soon as it is re-armed (changes kept meanwhile) is taken too.
  while (w.armed) {
    DWORD bytes = 0;
    if (GetOverlappedResult(w.dir, &w.overlapped, &bytes, FALSE)) {
      // No bytes: the system's buffer overflowed and the changes were lost.
      changed = true;
    } else {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_INCOMPLETE) break;  // nothing (more) pending
      // ERROR_NOTIFY_ENUM_DIR is an overflow too; any other failure (the folder went, say)
      // is a change of the folder, and the re-arm below tells whether the watch goes on.
      changed = true;
    }
    if (!w.Arm()) {
      // A watch the system no longer serves stays open but silent, never signalled.
      ResetEvent(w.event);
      break;
    }
  }
  return changed;
}

WakeEvent::WakeEvent() {
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) handle_ = win32::FromHandle(event);
}

WakeEvent::~WakeEvent() {
  if (handle_ != -1) CloseHandle(win32::AsHandle(handle_));
}

void WakeEvent::Signal() {
  if (handle_ != -1) SetEvent(win32::AsHandle(handle_));
}

ChangeWait ChangeWaiter::Wait(const std::vector<DirWatch*>& watches, const WakeEvent& wake,
                              std::vector<size_t>& ready, uint32_t timeoutMs) {
  ready.clear();
  if (wake.handle_ == -1) return ChangeWait::Failed;
  // The wake event comes first: of several signalled handles the wait reports the first.
  std::vector<HANDLE> handles{win32::AsHandle(wake.handle_)};
  std::vector<size_t> index;
  for (size_t i = 0; i < watches.size(); ++i) {
    if (watches[i] == nullptr || !watches[i]->IsOpen()) continue;
    handles.push_back(watches[i]->impl_->event);
    index.push_back(i);
  }
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) return ChangeWait::Failed;
  const DWORD result =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                             timeoutMs == 0 ? INFINITE : std::min<DWORD>(timeoutMs, INFINITE - 1));
  if (result == WAIT_OBJECT_0) return ChangeWait::Woken;
  if (result == WAIT_TIMEOUT) return ChangeWait::TimedOut;
  if (result <= WAIT_OBJECT_0 || result >= WAIT_OBJECT_0 + handles.size()) {
    return ChangeWait::Failed;
  }
  // The first signalled watch is known; those after it are looked at without waiting (an
  // event stays signalled until ReadChanges has drained its watch).
  for (size_t k = result - WAIT_OBJECT_0; k < handles.size(); ++k) {
    if (WaitForSingleObject(handles[k], 0) == WAIT_OBJECT_0) ready.push_back(index[k - 1]);
  }
  return ChangeWait::Changed;
}

}  // namespace orbitrace
