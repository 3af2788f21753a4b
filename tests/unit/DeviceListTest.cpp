#include "registry/DeviceList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "RegistryFixtures.h"
#include "platform/FileSystem.h"

namespace orbitrace::test {
namespace {

// A device list over a scratch program folder, built the way the service builds its own.
struct DeviceListRig {
  DeviceListRig() {
    settings.DerivePaths(dir.path());
    ForceDirectories(settings.DBFDir);
  }
  ScratchDir dir;
  Settings settings;
  TestJournal journal{dir};
  TestMutex listMutex{"list"};
  TestMutex updateMutex{"update"};
  std::atomic<int> retries{0};
  bool busyWhenRetryAsked = false;
  Metrics metrics;
  DeviceList list{settings,
                  listMutex.slot,
                  updateMutex.slot,
                  journal.journal,
                  [this] {
                    ++retries;
                    busyWhenRetryAsked = list.Busy();
                  },
                  &metrics};

  // The device list's metrics: "<entries> <rebuilds> <failed rebuilds> <stale>".
  std::string Counted() const { return ListMetrics(metrics, "devices"); }

  void AddSources() {
    DbfTable t;
    t.records = {t.Record({"123", "a"}), t.Record({"45678", "b"})};
    WriteTree(settings.DBFDir + "base.dbf", t.Build());
    WriteTree(settings.DBFDir + "more/list.atg", "1234567: PASSWORD=c;\n45678: PASSWORD=d;\n");
  }
};

const std::vector<std::string> kUpdateJournal = {"Обновление списка приборов.",
                                                 "Обновление списка приборов завершено."};

TEST(DeviceListTest, UpdateWritesDevicesFileAndServesTheNewList) {
  DeviceListRig rig;
  rig.AddSources();
  // A read-only report left by an operator is overwritten.
  WriteFile(rig.dir / "Devices.txt", "old");
  SetReadOnly(rig.dir / "Devices.txt", true);
  EXPECT_FALSE(rig.list.IsDeviceServed(123));

  rig.list.UpdateDeviceList();
  EXPECT_EQ(ReadFile(rig.dir / "Devices.txt"), "00123\r\n45678\r\n1234567\r\n");
  EXPECT_EQ(rig.journal.Lines(), kUpdateJournal);
  EXPECT_FALSE(rig.list.Busy());
  for (uint32_t s : {123u, 45678u, 1234567u}) EXPECT_TRUE(rig.list.IsDeviceServed(s)) << s;
  for (uint32_t s : {0u, 122u, 124u, 9999999u}) EXPECT_FALSE(rig.list.IsDeviceServed(s)) << s;
  EXPECT_EQ(rig.list.Snapshot().size(), 3u);
  EXPECT_EQ(rig.Counted(), "3 1 0 0");

  // Sources gone: an empty list and an empty report.
  std::filesystem::remove_all(rig.settings.DBFDir);
  rig.list.UpdateDeviceList();
  EXPECT_EQ(ReadFile(rig.dir / "Devices.txt"), "");
  EXPECT_FALSE(rig.list.IsDeviceServed(123));
  EXPECT_EQ(rig.retries, 0);
  EXPECT_EQ(rig.Counted(), "0 2 0 0");
}

TEST(DeviceListConcurrencyTest, LockedListKeepsTheOldListAndAsksForARetry) {
  DeviceListRig rig;
  rig.list.UpdateDeviceList();  // empty list in place
  rig.AddSources();
  {
    ForeignHolder holder(rig.listMutex.name());
    rig.list.UpdateDeviceList();
  }
  EXPECT_EQ(rig.retries, 1);
  EXPECT_TRUE(rig.busyWhenRetryAsked);  // asked from within the update
  EXPECT_FALSE(rig.list.Busy());
  // The report already shows the new scan; lookups still answer from the old list.
  EXPECT_EQ(ReadFile(rig.dir / "Devices.txt"), "00123\r\n45678\r\n1234567\r\n");
  EXPECT_FALSE(rig.list.IsDeviceServed(123));
  // A rebuild that was not put in place is counted as failed, and the list as stale.
  EXPECT_EQ(rig.Counted(), "0 1 1 1");
  const std::vector<std::string> expected = {
      "Обновление списка приборов.", "Обновление списка приборов завершено.",
      "Обновление списка приборов.", "Список приборов заблокирован. Обновление отменено",
      "Обновление списка приборов завершено."};
  EXPECT_EQ(rig.journal.Lines(), expected);
  // The retry puts the list in place: no longer stale.
  rig.list.UpdateDeviceList();
  EXPECT_TRUE(rig.list.IsDeviceServed(123));
  EXPECT_EQ(rig.Counted(), "3 2 1 0");
}

TEST(DeviceListConcurrencyTest, UpdateHeldElsewhereIsSkipped) {
  DeviceListRig rig;
  rig.AddSources();
  {
    ForeignHolder holder(rig.updateMutex.name());
    rig.list.UpdateDeviceList();
  }
  const std::vector<std::string> expected = {"Обновление списка приборов.",
                                             "Обновление уже выполняется.",
                                             "Обновление списка приборов завершено."};
  EXPECT_EQ(rig.journal.Lines(), expected);
  EXPECT_FALSE(FileExists(rig.dir / "Devices.txt"));
  EXPECT_FALSE(rig.list.Busy());
  EXPECT_EQ(rig.retries, 0);
  // The list in force stays as it was, older than its files.
  EXPECT_EQ(rig.Counted(), "0 0 1 1");
}

TEST(DeviceListConcurrencyTest, LookupsDuringRebuildsSeeWholeLists) {
  DeviceListRig rig;
  rig.AddSources();
  rig.list.UpdateDeviceList();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  auto reader = [&] {
    while (!stop) {
      // 123 is in every list; 124 never is.
      if (!rig.list.IsDeviceServed(123) || rig.list.IsDeviceServed(124)) ++wrong;
    }
  };
  std::thread a(reader);
  std::thread b(reader);
  for (int i = 0; i < 20; ++i) {
    WriteTree(rig.settings.DBFDir + "extra.atg", std::to_string(20000 + i) + ": PASSWORD=x;\n");
    rig.list.UpdateDeviceList();
    EXPECT_TRUE(rig.list.IsDeviceServed(static_cast<uint32_t>(20000 + i)));
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  rig.list.Clear();
  EXPECT_FALSE(rig.list.IsDeviceServed(123));
}

}  // namespace
}  // namespace orbitrace::test
