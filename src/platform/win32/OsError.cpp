#include "platform/OsError.h"

#include <string>
#include <system_error>

#include "platform/win32/WinApi.h"

namespace orbitrace {

OsError OsError::Capture() {
  // Winsock keeps its error in the same per-thread slot: WSAGetLastError() is GetLastError().
  return OsError(static_cast<int>(GetLastError()));
}

OsError OsError::NotSupported() {
  return OsError(ERROR_INVALID_FUNCTION);
}

namespace {

// The system's message for `code` in `language` (0: the user's language); "" when it has none.
std::wstring MessageOf(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n > 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

}  // namespace

std::string OsError::Text() const {
  if (ok()) return std::string();
  const auto code = static_cast<DWORD>(code_);
  // English where the system has it, so that logs read the same on every installation.
  std::wstring text = MessageOf(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = MessageOf(code, 0);
  if (text.empty()) return "Error " + std::to_string(code);
  // The messages end in a line break, most of them after a full stop; log lines go on after
  // the text, so both go.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'\t')) {
    text.pop_back();
  }
  if (!text.empty() && text.back() == L'.') text.pop_back();
  return win32::Narrow(text);
}

bool OsError::IsNotFound() const {
  // A missing drive is a missing folder on the path. A name the system cannot hold at all
  // (ERROR_INVALID_NAME) is not "missing": nothing could be created there either.
  return code_ == ERROR_FILE_NOT_FOUND || code_ == ERROR_PATH_NOT_FOUND ||
         code_ == ERROR_INVALID_DRIVE;
}

bool OsError::IsFileExists() const {
  return code_ == ERROR_FILE_EXISTS || code_ == ERROR_ALREADY_EXISTS;
}

bool OsError::IsSharingConflict() const {
  return code_ == ERROR_SHARING_VIOLATION || code_ == ERROR_LOCK_VIOLATION;
}

bool OsError::IsAddressInUse() const {
  // A port bound exclusively refuses a second bind with WSAEACCES when that one asks for
  // address reuse, and with WSAEADDRINUSE otherwise.
  return code_ == WSAEADDRINUSE || code_ == WSAEACCES;
}

bool OsError::IsInterrupted() const {
  return code_ == WSAEINTR;
}

bool OsError::IsWouldBlock() const {
  return code_ == WSAEWOULDBLOCK;
}

void OsError::ThrowIfFailed(const char* call) const {
  if (!ok()) throw std::system_error(code_, std::system_category(), call);
}

}  // namespace orbitrace
