/*
 * Registers a source name for the Application event log by writing its message file and supported
 * event types into the machine's registry, checks or removes that registration, and writes events
 * through a handle opened for the source. Report pairs each severity with its event type and
 * message id and passes the text as the single insertion string.
 */
#include "platform/EventLog.h"

#include "platform/win32/WinApi.h"

namespace orbitrace {

namespace {

// The key of an event source of the Application log.
std::wstring SourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win32::Widen(source);
}

// The message ids of EventMessages.mc, with their severity bits.
constexpr DWORD kMessageInformation = 0x40000001;
constexpr DWORD kMessageWarning = 0x80000002;
constexpr DWORD kMessageError = 0xC0000003;

}  // namespace

OsError AddEventSource(const std::string& source, const std::string& messageFile) {
  HKEY key = nullptr;
  // RegCreateKeyExW also opens a key that already exists, so adding a registered source again
  // rewrites its values.
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return OsError::FromCode(static_cast<int>(rc));
  const std::wstring file = win32::Widen(messageFile);
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  // TypesSupported is written only if EventMessageFile was, so rc holds the first failure or
  // success.
  if (rc == ERROR_SUCCESS) {
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  }
  RegCloseKey(key);
  return OsError::FromCode(static_cast<int>(rc));
}

OsError RemoveEventSource(const std::string& source) {
  const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str());
  // A source that was never registered counts as removed, so removing twice succeeds.
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return OsError();
  return OsError::FromCode(static_cast<int>(rc));
}

bool EventSourceRegistered(const std::string& source) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  // Null buffers only ask whether the value exists; a key without EventMessageFile counts as not
  // registered.
  const LONG rc = RegQueryValueExW(key, L"EventMessageFile", nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// A null server name means the local computer; if registration fails the handle stays null and
// every Report returns false.
EventReporter::EventReporter(const std::string& source)
    : handle_(RegisterEventSourceW(nullptr, win32::Widen(source).c_str())) {}

EventReporter::~EventReporter() {
  if (handle_ != nullptr) DeregisterEventSource(static_cast<HANDLE>(handle_));
}

bool EventReporter::Report(EventSeverity severity, std::string_view text) {
  if (handle_ == nullptr) return false;
  // Any severity other than Warning or Error is reported as information.
  WORD type = EVENTLOG_INFORMATION_TYPE;
  DWORD id = kMessageInformation;
  if (severity == EventSeverity::Warning) {
    type = EVENTLOG_WARNING_TYPE;
    id = kMessageWarning;
  } else if (severity == EventSeverity::Error) {
    type = EVENTLOG_ERROR_TYPE;
    id = kMessageError;
  }
  const std::wstring wide = win32::Widen(text);
  const wchar_t* strings[] = {wide.c_str()};
  // Category 0, no user SID, no raw data; the text is the one insertion string for the message id.
  return ReportEventW(static_cast<HANDLE>(handle_), type, 0, id, nullptr, 1, 0, strings, nullptr) !=
         0;
}

}  // namespace orbitrace
