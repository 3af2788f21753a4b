#include "platform/EventLog.h"

namespace orbitrace {

// Linux services report through their standard error, which systemd keeps in its journal.

OsError AddEventSource(const std::string&, const std::string&) {
  return OsError();
}

OsError RemoveEventSource(const std::string&) {
  return OsError();
}

bool EventSourceRegistered(const std::string&) {
  return false;
}

EventReporter::EventReporter(const std::string&) {}

EventReporter::~EventReporter() = default;

bool EventReporter::Report(EventSeverity, std::string_view) {
  return true;
}

}  // namespace orbitrace
