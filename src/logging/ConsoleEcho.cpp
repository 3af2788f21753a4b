#include "logging/ConsoleEcho.h"

#include <chrono>
#include <vector>

#include "logging/LogWriter.h"
#include "platform/Process.h"

namespace orbitrace {

namespace {

// The syslog priorities the journal reads: err, warning, notice, info.
const char* JournalPriority(JournalLevel level) {
  switch (level) {
    case JournalLevel::Error:
      return "<3>";
    case JournalLevel::Warning:
      return "<4>";
    case JournalLevel::Notice:
      return "<5>";
    case JournalLevel::Info:
      break;
  }
  return "<6>";
}

const char* TerminalTag(JournalLevel level) {
  switch (level) {
    case JournalLevel::Error:
      return "ERROR: ";
    case JournalLevel::Warning:
      return "WARNING: ";
    case JournalLevel::Notice:
    case JournalLevel::Info:
      break;
  }
  return "";
}

}  // namespace

ConsoleEcho::ConsoleEcho(const Clock& clock, bool journalStream)
    : clock_(clock), journalStream_(journalStream) {}

ConsoleEcho::~ConsoleEcho() {
  // The thread uses the members below: it must have ended before they go.
  Terminate();
  WaitFor();
}

std::string ConsoleEcho::FormatLine(bool journalStream, const LocalDateTime& time,
                                    JournalLevel level, std::string_view message) {
  std::string line;
  if (journalStream) {
    line = JournalPriority(level);
  } else {
    line = FormatLogTime(time);
    line += ' ';
    line += TerminalTag(level);
  }
  // One journal line is one line here too: a line break inside would start an unmarked line.
  for (char c : message) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  return line;
}

std::string ConsoleEcho::DroppedLine(bool journalStream, const LocalDateTime& time,
                                     uint64_t count) {
  return FormatLine(journalStream, time, JournalLevel::Warning,
                    std::to_string(count) +
                        " journal lines were not shown here: the standard error was not being "
                        "read (the journal file has them)");
}

void ConsoleEcho::Echo(JournalLevel level, std::string_view message) noexcept {
  try {
    std::string line = FormatLine(journalStream_, clock_.Now(), level, message);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.size() >= kMaxQueued) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  } catch (...) {
    // Out of memory: the line is not echoed; the journal file still has it.
  }
}

void ConsoleEcho::Flush(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this] { return (queue_.empty() && !writing_) || Terminated(); });
}

void ConsoleEcho::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Thread::Terminate();
  }
  wake_.notify_all();
  drained_.notify_all();
}

void ConsoleEcho::Execute() {
  std::vector<std::string> lines;
  for (;;) {
    uint64_t dropped = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      writing_ = false;
      drained_.notify_all();
      wake_.wait(lock, [this] { return !queue_.empty() || Terminated(); });
      if (Terminated()) return;
      lines.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      dropped = dropped_;
      dropped_ = 0;
      writing_ = true;
    }
    if (dropped > 0) WriteStandardError(DroppedLine(journalStream_, clock_.Now(), dropped));
    // A standard error that cannot be written (closed, full disk) loses the lines, as the
    // journal file would.
    for (const std::string& line : lines) WriteStandardError(line);
    lines.clear();
  }
}

}  // namespace orbitrace
