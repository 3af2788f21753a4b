#include "platform/Process.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/win32/WinApi.h"

namespace orbitrace {

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::string ExecutablePath() {
  // Long paths do not fit MAX_PATH: grow the buffer until the whole path fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    if (buf.size() >= 32768) return std::string();  // longer than any path can be
    buf.resize(buf.size() * 2);
  }
}

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(GetCurrentThreadId());
}

void SleepMs(uint32_t ms) {
  // INFINITE is one value of DWORD: a sleep that long is the longest finite one instead.
  Sleep(ms == INFINITE ? INFINITE - 1 : ms);
}

void BlockStopSignals() {
  // Windows has no signals to block: a stop request arrives as a console control event (see
  // StartStopSignalWatcher) or from the service manager, and a write to a closed socket fails
  // with an error instead of ending the process.
}

namespace {

std::mutex stopMu;
std::vector<std::function<void()>>& StopHandlers() {
  static auto* handlers = new std::vector<std::function<void()>>();  // outlives static teardown
  return *handlers;
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(stopMu);
    for (const auto& onStop : StopHandlers()) onStop();
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // For a closed console, a logoff or a shutdown the system ends the process as soon as this
  // handler returns: waiting here gives the stop request its time to end the process in order
  // (the system still ends it after its own grace period).
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void StartStopSignalWatcher(std::function<void()> onStop) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(stopMu);
    first = StopHandlers().empty();
    StopHandlers().push_back(std::move(onStop));
  }
  // Without a console (a service) the handler is never called; installing it does no harm.
  if (first) SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

void NotifyServiceReady() {
  // The service manager learns that the service runs from the service host's status report.
}

void NotifyServiceStatus(std::string_view) {
  // The service control manager keeps no free-text state of a service.
}

bool StandardErrorIsJournal() {
  return false;
}

bool WriteStandardError(std::string_view utf8) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode) != 0) {
    const std::wstring wide = win32::Widen(utf8);
    const wchar_t* p = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
      if (!WriteConsoleW(h, p, chunk, &written, nullptr) || written == 0) return false;
      p += written;
      left -= written;
    }
    return true;
  }
  // A file or a pipe gets the UTF-8 bytes.
  while (!utf8.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(utf8.size() < 65536 ? utf8.size() : 65536);
    if (!WriteFile(h, utf8.data(), chunk, &written, nullptr) || written == 0) return false;
    utf8.remove_prefix(written);
  }
  return true;
}

void RaiseOpenFileLimit() {
  // Windows sets no per-process limit on open handles and sockets that could be raised.
}

void ShareAllocatorHeaps() {
  // The threads allocate from the one process heap.
}

void ReleaseFreeMemory() {
  // The Windows heap gives large freed blocks back to the system by itself.
}

void ExitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace orbitrace
