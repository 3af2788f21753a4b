// The journal's lines that matter to an administrator, reported to the system's event log: the
// service and its ports starting and stopping (information), problems (warnings) and failures
// (errors). The everyday lines (rebuilds, settings) stay in the journal file only.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "logging/JournalSink.h"
#include "platform/EventLog.h"

namespace orbitrace {

class EventLogSink : public JournalSink {
 public:
  // Reports one entry; false when the event log refused it.
  using Reporter = std::function<bool(EventSeverity, std::string_view)>;

  explicit EventLogSink(Reporter report) : report_(std::move(report)) {}

  void Echo(JournalLevel level, std::string_view message) noexcept override;

  // The severity a journal line of `level` is reported with; none for a line that is not.
  static std::optional<EventSeverity> SeverityOf(JournalLevel level);

 private:
  Reporter report_;
};

}  // namespace orbitrace
