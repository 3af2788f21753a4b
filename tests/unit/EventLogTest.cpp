#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "logging/EventLogSink.h"
#include "logging/Journal.h"
#include "platform/EventLog.h"
#include "platform/Process.h"

namespace orbitrace::test {
namespace {

// The journal's lines reach the event log with the severity of their level; the everyday lines
// stay in the journal file.
TEST(EventLogSinkTest, JournalLinesReachTheEventLogByLevel) {
  std::vector<std::pair<EventSeverity, std::string>> reported;
  EventLogSink sink([&](EventSeverity severity, std::string_view text) {
    reported.emplace_back(severity, std::string(text));
    return true;
  });
  FakeClock clock;
  Journal journal(clock);
  journal.SetEcho(&sink);  // no file: the sink still gets every line
  journal.WriteJournal("Обновление списка приборов.");
  journal.WriteJournal("Служба запущена", JournalLevel::Notice);
  journal.WriteJournal("Модуль WiFi: порт 2224 занят", JournalLevel::Warning);
  journal.WriteJournal("Модуль WiFi: Не удалось создать сокет на адресе ", JournalLevel::Error);
  const std::vector<std::pair<EventSeverity, std::string>> expected = {
      {EventSeverity::Information, "Служба запущена"},
      {EventSeverity::Warning, "Модуль WiFi: порт 2224 занят"},
      {EventSeverity::Error, "Модуль WiFi: Не удалось создать сокет на адресе "},
  };
  EXPECT_EQ(reported, expected);
}

// Under Wine the event log stores nothing, but the source's registration and the calls are
// real: the registration is made, found, used and removed again.
TEST(EventLogTest, SourceIsRegisteredReportedToAndRemoved) {
  if (!kSystemEventLog) GTEST_SKIP() << "this system has no event log of its own";
  const std::string source = "OrbitraceTest" + std::to_string(CurrentThreadId());
  ASSERT_TRUE(AddEventSource(source, ExecutablePath()).ok());
  EXPECT_TRUE(EventSourceRegistered(source));
  {
    EventReporter reporter(source);
    EXPECT_TRUE(reporter.Report(EventSeverity::Information, "Служба запущена"));
    EXPECT_TRUE(reporter.Report(EventSeverity::Error, "Служба не запущена"));
  }
  EXPECT_TRUE(RemoveEventSource(source).ok());
  EXPECT_FALSE(EventSourceRegistered(source));
  EXPECT_TRUE(RemoveEventSource(source).ok()) << "removing it again is no error";
}

}  // namespace
}  // namespace orbitrace::test
