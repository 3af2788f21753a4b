/*
 * Tests the log writer's channel files in a scratch folder against a fake clock fixed at 8
 * September 2010 14:05:09. Records are queued by AddDispRecord and AddWiFiRecord, and they reach
 * the CP1251-encoded files only on FlushPass, after CreateLogMutexes has run. The tests also cover
 * the file name for each split mode and LogRetention's hourly deletion of dated files. They also
 * cover the journal, which writes only once it has a mutex and drops any line it cannot write.
 */
#include "logging/LogWriter.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "logging/Journal.h"
#include "platform/FileSystem.h"
#include "platform/TextCodec.h"

namespace orbitrace {
namespace {

using test::FakeClock;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// Each test gets a fresh scratch folder, settings and clock. SetUp turns splitting off so channel
// files have undated names, and gives the folder a trailing slash, so an expected name is the
// folder followed by the file name.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.SetLogFolder(dir.path() + "/");
    settings.enableLogSplit = 0;
    clock.SetLocal(2010, 9, 8, 14, 5, 9);
  }
  // Decodes the CP1251 file so that the expected text can be written as UTF-8 literals.
  std::string Channel(const char* name) { return Cp1251ToUtf8(ReadFile(dir / name)); }

  ScratchDir dir;
  LogSettings settings;
  FakeClock clock;
};

TEST_F(LogWriterTest, LineFormatsDependOnLogLevel) {
  LogWriter writer(settings, clock);
  writer.CreateLogMutexes(test::UniqueIpcPrefix());
  // The level is read when a record is added, not at FlushPass. The two level-1 records keep their
  // ID column although the flush runs at level 2.
  settings.logLevel = 1;
  writer.AddDispRecord(4242, kLevelINF, "Клиент 1.2.3.4:5 подключен");
  writer.AddWiFiRecord(77, 0, kLevelDVL, "text");
  settings.logLevel = 2;
  writer.AddDispRecord(4242, kLevelERR, "plain");
  writer.AddWiFiRecord(77, 123456, kLevelALW, "dev");
  // FlushPass returns true when it wrote something. The second call below finds nothing queued and
  // returns false.
  EXPECT_TRUE(writer.FlushPass());
  // Level 1 adds "ИД:" with the ID right-aligned in six places ("  4242", "    77"). At level 2
  // the ID goes, while the WiFi device column stays. The prefix "[08.09.2010 14:05:09] [INF]\t" is
  // 28 one-byte characters, so byte 28, checked below, is the first letter of the ID label.
  EXPECT_EQ(Channel("DispLog.log"),
            "[08.09.2010 14:05:09] [INF]\tИД:   4242\tКлиент 1.2.3.4:5 подключен\r\n"
            "[08.09.2010 14:05:09] [ERR]\tplain\r\n");
  EXPECT_EQ(Channel("WiFiLog.log"),
            "[08.09.2010 14:05:09] [DVL]\tИД:     77\tПрибор:      0\ttext\r\n"
            "[08.09.2010 14:05:09] [ALW]\tПрибор: 123456\tdev\r\n");
  // The file holds CP1251 bytes: "И" is 0xC8.
  EXPECT_EQ(ReadFile(dir / "DispLog.log")[28], '\xC8');
  EXPECT_FALSE(writer.FlushPass());
  // A channel that got no record creates no file.
  EXPECT_FALSE(FileExists(dir / "DeviceLog.log"));
}

// The table shows that ERR and ALW pass at level 3 while DVL and INF do not, and that level 0 lets
// DVL through. Either switch off drops ERR, but ALW is written even with both switches off at
// level 9.
TEST_F(LogWriterTest, LevelAndSwitchFilter) {
  struct Case {
    bool writeLog;
    bool channelOn;
    int32_t logLevel;
    int level;
    bool written;
  } cases[] = {
      {true, true, 3, kLevelDVL, false},  {true, true, 3, kLevelINF, false},
      {true, true, 3, kLevelERR, true},   {true, true, 3, kLevelALW, true},
      {true, true, 0, kLevelDVL, true},   {false, true, 0, kLevelERR, false},
      {true, false, 0, kLevelERR, false}, {false, false, 9, kLevelALW, true},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so a file left by an earlier case cannot make FileExists pass.
    ScratchDir out;
    settings.SetLogFolder(out.path() + "/");
    settings.writeLog = c.writeLog;
    settings.logLevel = c.logLevel;
    LogWriter writer(settings, clock);  // sets the channel switches on
    // Set after construction, because the constructor turns the channel switches on and would
    // overwrite an earlier value.
    settings.writeDispatcherLog = c.channelOn;
    writer.CreateLogMutexes(test::UniqueIpcPrefix());
    writer.AddDispRecord(1, c.level, "x");
    writer.FlushPass();
    EXPECT_EQ(FileExists(out / "DispLog.log"), c.written)
        << c.writeLog << c.channelOn << c.logLevel << c.level;
  }
}

TEST_F(LogWriterTest, RecordsBeforeTheMutexesExistAreDropped) {
  LogWriter writer(settings, clock);
  writer.AddDispRecord(1, kLevelALW, "lost");
  writer.CreateLogMutexes(test::UniqueIpcPrefix());
  // The record added before CreateLogMutexes was dropped, not held, so this flush has nothing to
  // write.
  EXPECT_FALSE(writer.FlushPass());
}

TEST_F(LogWriterTest, DeletedChannelFileIsCreatedAgain) {
  settings.logLevel = 2;
  LogWriter writer(settings, clock);
  writer.CreateLogMutexes(test::UniqueIpcPrefix());
  writer.AddDispRecord(1, kLevelALW, "one");
  writer.FlushPass();
  // After the file is deleted between passes, the next pass creates it anew holding only the later
  // record.
  ASSERT_TRUE(DeleteFile(dir / "DispLog.log").ok());
  writer.AddDispRecord(1, kLevelALW, "two");
  writer.FlushPass();
  EXPECT_EQ(Channel("DispLog.log"), "[08.09.2010 14:05:09] [ALW]\ttwo\r\n");
}

TEST_F(LogWriterTest, LogFileNameForEverySplitMode) {
  struct Case {
    int32_t enable, splitTime;
    const char* name;
  } cases[] = {
      {0, 2, "DispLog.log"},        {1, 1, "DispLog_100908.log"}, {1, 2, "DispLog_100906.log"},
      {1, 3, "DispLog_100901.log"}, {1, 5, "DispLog_100908.log"}, {-1, 0, "DispLog_100908.log"},
  };
  const LocalDateTime now = clock.Now();  // Wednesday 8 September 2010
  for (const Case& c : cases) {
    settings.enableLogSplit = c.enable;
    settings.logSplitTime = c.splitTime;
    EXPECT_EQ(LogFileName(settings, "DispLog", now), dir.path() + "/" + c.name);
  }
}

TEST_F(LogWriterTest, RetentionDeletesOldDatedFilesHourly) {
  settings.enableLogSplit = 1;
  settings.logStorageTime = 30;
  for (const char* f : {"DispLog_100908.log", "DispLog_100909.log", "Other_100101.log",
                        "Orbitraceserver.log", "DispLog.log", "Report_1309.log", "Bad_101340.log",
                        ".hidden_100101.log", "Old_100101.txt"}) {
    WriteFile(dir / f, "x");
  }
  // The retention object starts its hour at tick 0.
  LogRetention retention(settings, clock);
  // At this time the file dated 8 September is past 30 days and goes, while the one dated 9
  // September, 29 days old, stays. A date after any prefix counts, as with Other_100101. Names
  // without a six-digit date after an underscore, with an impossible date such as 101340, with a
  // leading dot or with another extension are kept.
  clock.SetLocal(2010, 10, 8, 0, 0, 1);  // just over 30 days after 8 September
  clock.tick = 3600000;                  // not more than an hour since tick 0: nothing yet
  EXPECT_TRUE(retention.ManageLogFiles());
  EXPECT_TRUE(FileExists(dir / "DispLog_100908.log"));

  // One millisecond past the hour, the deletion pass runs.
  clock.tick = 3600001;
  EXPECT_TRUE(retention.ManageLogFiles());
  EXPECT_FALSE(FileExists(dir / "DispLog_100908.log"));
  EXPECT_FALSE(FileExists(dir / "Other_100101.log"));
  for (const char* kept :
       {"DispLog_100909.log", "Orbitraceserver.log", "DispLog.log", "Report_1309.log",
        "Bad_101340.log", ".hidden_100101.log", "Old_100101.txt"}) {
    EXPECT_TRUE(FileExists(dir / kept)) << kept;
  }

  // Within the hour nothing runs again, even across a wrap of the tick counter.
  clock.SetLocal(2010, 12, 1);
  clock.tick = 0xFFFFFFF0u;
  retention.ManageLogFiles();  // runs: far more than an hour after 3600001
  EXPECT_FALSE(FileExists(dir / "DispLog_100909.log"));
  WriteFile(dir / "DispLog_100910.log", "x");
  // The elapsed time is taken across the 32-bit wrap: 1000 - 0xFFFFFFF0 is 1016 ms, under an hour.
  // So DispLog_100910 survives, although by 1 December it is far past 30 days.
  clock.tick = 1000;  // wrapped, ~1 s later
  retention.ManageLogFiles();
  EXPECT_TRUE(FileExists(dir / "DispLog_100910.log"));

  settings.enableLogSplit = 0;
  EXPECT_FALSE(retention.ManageLogFiles());  // tells the caller to stop the timer
}

// Without a mutex the journal drops its line and does not even create the file.
TEST_F(LogWriterTest, JournalLinesAndLostMessages) {
  const std::string path = dir / "Orbitraceserver.log";
  Journal journal(clock);
  journal.SetFile(path);
  journal.WriteJournal("lost: no mutex yet");
  EXPECT_FALSE(FileExists(path));

  // The name is cleared before the test and again after it, so no mutex of an earlier run is
  // reused.
  NamedMutex::Remove(test::UniqueIpcPrefix(), "JournalTestMutex");
  auto mutex = NamedMutex::Create(test::UniqueIpcPrefix(), "JournalTestMutex");
  ASSERT_TRUE(mutex);
  journal.SetMutex(mutex.get());
  settings.writeLog = false;  // the journal has no switches
  journal.WriteJournal("Служба запущена");
  journal.WriteJournal("Диспетчерский модуль запущен");
  {
    // Another program holding the file without write sharing: the line is lost.
    File holder;
    // The holder shares only reading, so the journal's write access is refused and that line is
    // lost. The holder closes at the end of the block, before the file is read.
    ASSERT_TRUE(holder.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
    journal.WriteJournal("lost: file locked");
  }
  // Journal lines carry the time stamp and the text only, with no level tag.
  EXPECT_EQ(Cp1251ToUtf8(ReadFile(path)),
            "[08.09.2010 14:05:09] Служба запущена\r\n"
            "[08.09.2010 14:05:09] Диспетчерский модуль запущен\r\n");
  NamedMutex::Remove(test::UniqueIpcPrefix(), "JournalTestMutex");
}

}  // namespace
}  // namespace orbitrace
