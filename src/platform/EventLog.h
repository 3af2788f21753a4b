// The system's event log, where administrators watch their services: the Application log of
// Windows, whose entries name this program as their source. A Linux service reports to the
// systemd journal through its standard error instead, so there every function does nothing and
// succeeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/OsError.h"

namespace orbitrace {

// True where the system has an event log that this program reports to.
#ifdef _WIN32
inline constexpr bool kSystemEventLog = true;
#else
inline constexpr bool kSystemEventLog = false;
#endif

enum class EventSeverity : uint8_t { Information, Warning, Error };

// Registers `source` in the Application log with the message table of the executable at
// `messageFile`, so that the Event Viewer shows the texts reported under it. Needs an
// administrator; registering it again replaces the message file.
OsError AddEventSource(const std::string& source, const std::string& messageFile);
// Removes the registration of `source`; success also when it was not registered.
OsError RemoveEventSource(const std::string& source);
// Whether `source` is registered (tests and checks).
bool EventSourceRegistered(const std::string& source);

// Reports to the event log under one source.
class EventReporter {
 public:
  explicit EventReporter(const std::string& source);
  ~EventReporter();
  EventReporter(const EventReporter&) = delete;
  EventReporter& operator=(const EventReporter&) = delete;

  // Reports `text` (UTF-8) with `severity`; false when the event log refused it. Safe from any
  // thread.
  bool Report(EventSeverity severity, std::string_view text);

 private:
  // The system's handle; none where there is no event log.
  [[maybe_unused]] void* handle_ = nullptr;
};

}  // namespace orbitrace
