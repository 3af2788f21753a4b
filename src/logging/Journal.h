// The service journal: short, always-on record of the service's own life, written
// synchronously by the calling thread, one time-stamped line per message.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "logging/JournalSink.h"
#include "platform/Clock.h"
#include "platform/NamedMutex.h"

namespace orbitrace {

class Journal {
 public:
  explicit Journal(const Clock& clock) : clock_(clock) {}

  // Set by the service start before the first message.
  void SetFile(std::string path);
  void SetMutex(NamedMutex* mutex);
  // Also hands every message to `echo` (null: none), whether or not the file took it. Set before
  // the first message.
  void SetEcho(JournalSink* echo);

  // Appends "[dd.mm.yyyy hh:mm:ss] " + message + CR LF in CP1251. Never raises; a message that
  // cannot be written (mutex busy, file locked or not writable) is lost. The file has no place
  // for `level`; the echo shows it.
  void WriteJournal(std::string_view message, JournalLevel level = JournalLevel::Info) noexcept;

 private:
  const Clock& clock_;
  std::mutex configMu_;
  std::string file_;
  NamedMutex* mutex_ = nullptr;
  JournalSink* echo_ = nullptr;
};

}  // namespace orbitrace
