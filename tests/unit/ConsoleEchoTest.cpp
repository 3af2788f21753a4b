#include "logging/ConsoleEcho.h"

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#endif

namespace orbitrace::test {
namespace {

TEST(ConsoleEchoTest, LinesAsATerminalAndTheSystemJournalShowThem) {
  const LocalDateTime t{2026, 12, 13, 8, 5, 9, 0};
  struct Case {
    bool journalStream;
    JournalLevel level;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {false, JournalLevel::Notice, "Служба запущена", "[13.12.2026 08:05:09] Служба запущена\n"},
      {false, JournalLevel::Warning, "порт занят", "[13.12.2026 08:05:09] WARNING: порт занят\n"},
      {false, JournalLevel::Error, "сбой", "[13.12.2026 08:05:09] ERROR: сбой\n"},
      // The journal stamps the time itself and reads the syslog priority.
      {true, JournalLevel::Info, "Обновление списка приборов.", "<6>Обновление списка приборов.\n"},
      {true, JournalLevel::Notice, "Служба запущена", "<5>Служба запущена\n"},
      {true, JournalLevel::Warning, "порт занят", "<4>порт занят\n"},
      {true, JournalLevel::Error, "сбой", "<3>сбой\n"},
      // A line break inside a message (an exception's text) would start an unmarked line.
      {true, JournalLevel::Error, "first\r\nsecond", "<3>first  second\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleEcho::FormatLine(c.journalStream, t, c.level, c.message), c.line) << c.message;
  }
}

#ifndef _WIN32
// The standard error is a small pipe that nobody reads while thousands of lines are echoed: no
// Echo() call may wait for it, and every line is either written or counted in a line that says
// how many were not shown.
TEST(ConsoleEchoConcurrencyTest, AStandardErrorNobodyReadsHoldsNoWriterAndEveryLostLineIsCounted) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  const int savedStderr = dup(2);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(dup2(p[1], 2), 2);
  close(p[1]);

  FakeClock clock;
  clock.SetLocal(2026, 12, 13, 8, 0, 0);
  constexpr int kLines = 3000;
  const std::string padding(80, 'x');
  {
    ConsoleEcho echo(clock, true);
    echo.Resume();
    for (int i = 0; i < kLines; ++i) echo.Echo(JournalLevel::Info, padding);
    // Only now does anyone read.
    std::string out;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    echo.Flush(10000);
    dup2(savedStderr, 2);  // the last write end: the reader sees the end
    close(savedStderr);
    reader.join();
    close(p[0]);

    const std::string shown = "<6>" + padding + "\n";
    size_t lines = 0;
    for (size_t at = out.find(shown); at != std::string::npos; at = out.find(shown, at + 1))
      ++lines;
    uint64_t dropped = 0;
    const std::string marker = " journal lines were not shown here";
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
      const size_t start = out.rfind("<4>", at) + 3;
      dropped += std::stoull(out.substr(start, at - start));
    }
    EXPECT_GT(dropped, 0u);
    // Shown: what the pipe took before it was full, the lines the writer held when it blocked,
    // and the queue behind them.
    EXPECT_LE(kLines - dropped, 2 * ConsoleEcho::kMaxQueued + 64);
    EXPECT_EQ(lines + dropped, static_cast<uint64_t>(kLines));
  }
}
#endif

}  // namespace
}  // namespace orbitrace::test
