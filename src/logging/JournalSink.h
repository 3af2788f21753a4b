// Where journal lines go besides the journal file: the standard error of a foreground run, or
// the system's event log for the Windows service.
#pragma once

#include <cstdint>
#include <string_view>

namespace orbitrace {

// How much a journal line matters.
enum class JournalLevel : uint8_t {
  Info,     // the journal's everyday lines: rebuilds, settings
  Notice,   // the service and its ports starting and stopping
  Warning,  // a problem the service works around
  Error,    // a failure: something does not work until the operator acts
};

class JournalSink {
 public:
  virtual ~JournalSink() = default;
  // Takes one journal line (UTF-8). Never raises.
  virtual void Echo(JournalLevel level, std::string_view message) noexcept = 0;
};

}  // namespace orbitrace
