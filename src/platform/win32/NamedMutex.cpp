#include "platform/NamedMutex.h"

#include "platform/win32/WinApi.h"

namespace orbitrace {

struct NamedMutex::Shared {
  HANDLE handle;
};

namespace {

// The kernel object name: prefix and name, in the session's local namespace. A backslash would
// name a namespace, so it is replaced.
std::wstring KernelName(const std::string& prefix, const std::string& name) {
  std::wstring out = win32::Widen(prefix + name);
  for (wchar_t& c : out) {
    if (c == L'\\') c = L'_';
  }
  return out;
}

}  // namespace

std::string ReadIpcPrefix() {
  const wchar_t* const kVariable = L"ORBITRACE_IPC_PREFIX";
  const DWORD size = GetEnvironmentVariableW(kVariable, nullptr, 0);
  if (size == 0) return std::string();
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(kVariable, value.data(), size);
  if (n == 0 || n >= size) return std::string();
  value.resize(n);
  return win32::Narrow(value);
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& prefix, const std::string& name) {
  // Not owned at creation; when the name exists already (ERROR_ALREADY_EXISTS) this opens it.
  const HANDLE handle = CreateMutexW(nullptr, FALSE, KernelName(prefix, name).c_str());
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(name, new Shared{handle}));
}

void NamedMutex::Remove(const std::string&, const std::string&) {
  // Nothing to remove: the kernel object and its name go with the last handle to it.
}

NamedMutex::~NamedMutex() {
  CloseHandle(shared_->handle);
  delete shared_;
}

WaitResult NamedMutex::Wait(uint32_t timeoutMs) {
  // INFINITE is one value of the time-out: waits stay timed.
  switch (WaitForSingleObject(shared_->handle, timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs)) {
    case WAIT_OBJECT_0:
      return WaitResult::Acquired;
    case WAIT_TIMEOUT:
      return WaitResult::Timeout;
    case WAIT_ABANDONED:
      // The previous owner ended holding it and this thread owns it now: hand it back, but
      // report the wait as failed so the caller does not act on state the owner may have left
      // half-done.
      ReleaseMutex(shared_->handle);
      return WaitResult::Abandoned;
    default:
      return WaitResult::Failed;
  }
}

void NamedMutex::Release() {
  // Fails only when this thread does not hold the mutex, and then there is nothing to release.
  static_cast<void>(ReleaseMutex(shared_->handle));
}

}  // namespace orbitrace
