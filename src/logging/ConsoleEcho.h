// The journal's echo on the standard error, for a server run in the foreground or by systemd:
// every journal line, with its level, also goes where the operator looks (the terminal, or the
// systemd journal that `systemctl status` and `journalctl` show). A thread of its own writes the
// lines, so that a standard error nobody reads (a paused terminal, a pipe left full) never holds
// up the thread that wrote the journal line; lines that find the queue full are counted and
// reported once the writing goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/JournalSink.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace orbitrace {

class ConsoleEcho : public Thread, public JournalSink {
 public:
  // Lines that may wait to be written; more are dropped and counted.
  static constexpr size_t kMaxQueued = 1000;

  // `journalStream`: the standard error is the systemd journal, which stamps the time itself
  // and reads the level from a "<N>" syslog priority in front of the line. Otherwise each line
  // starts with the journal file's time stamp, and warnings and errors say so.
  ConsoleEcho(const Clock& clock, bool journalStream);
  ~ConsoleEcho() override;

  // Queues `message` (UTF-8). Never blocks on the standard error and never raises.
  void Echo(JournalLevel level, std::string_view message) noexcept override;
  // Waits up to `timeoutMs` until every line queued so far is written or given up.
  void Flush(uint32_t timeoutMs);
  void Terminate() override;

  // One line as it is written, line break included.
  static std::string FormatLine(bool journalStream, const LocalDateTime& time, JournalLevel level,
                                std::string_view message);
  // The line that reports `count` lines dropped while the standard error was not being read.
  static std::string DroppedLine(bool journalStream, const LocalDateTime& time, uint64_t count);

 protected:
  void Execute() override;

 private:
  const Clock& clock_;
  const bool journalStream_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  uint64_t dropped_ = 0;
  bool writing_ = false;  // the thread holds lines taken from the queue
};

}  // namespace orbitrace
