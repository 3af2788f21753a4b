#include "logging/EventLogSink.h"

namespace orbitrace {

std::optional<EventSeverity> EventLogSink::SeverityOf(JournalLevel level) {
  switch (level) {
    case JournalLevel::Notice:
      return EventSeverity::Information;
    case JournalLevel::Warning:
      return EventSeverity::Warning;
    case JournalLevel::Error:
      return EventSeverity::Error;
    case JournalLevel::Info:
      break;
  }
  return std::nullopt;
}

void EventLogSink::Echo(JournalLevel level, std::string_view message) noexcept {
  const std::optional<EventSeverity> severity = SeverityOf(level);
  if (!severity) return;
  try {
    // An entry the event log refuses is lost; the journal file has the line.
    report_(*severity, message);
  } catch (...) {
  }
}

}  // namespace orbitrace
