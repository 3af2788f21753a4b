#include "service/SharedFolderCheck.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "platform/FileSystem.h"

namespace orbitrace::test {
namespace {

TEST(SharedFolderCheckTest, LocalFolderKeepsLocksAndTheCheckLeavesNothingBehind) {
  ScratchDir dir;
  const LockCheckResult check = CheckSharingLocks(dir.path());
  EXPECT_EQ(check.result, LockCheck::Works) << check.detail;
  EXPECT_TRUE(ListDirectory(dir.path()).empty());

  const LockCheckResult missing = CheckSharingLocks(dir / "missing");
  EXPECT_EQ(missing.result, LockCheck::NotChecked);
  EXPECT_FALSE(missing.detail.empty());
}

// An empty data folder is no folder: its scratch file would land at the root of the file system.
TEST(SharedFolderCheckTest, NoDataFolderIsNotChecked) {
  EXPECT_EQ(CheckSharingLocks("").result, LockCheck::NoFolder);
}

#if !defined(_WIN32) && defined(ORBITRACE_LOCK_FAULTS_PRELOAD)
// The server whose data folder is on a file system without lock support (every lock request
// there fails with ENOLCK) says so in its journal and ends instead of serving: two servers on
// such a shared folder could write one device file at once. (Named as a fault suite: a preload
// cannot come before the sanitizers' runtime, so the sanitizer builds leave it out.)
TEST(FaultSuiteLocks, ServerRefusesADataFolderWithoutFileLocks) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER("the preload is a Linux library");
  ScratchDir dir;
  const uint16_t dispatcherPort = FreeTcpPort();
  const uint16_t wifiPort = FreeTcpPort();
  WritePortsConfig(dir.path(), dispatcherPort, wifiPort);
  ServerProcess server;
  server.SetLauncher({"env", std::string("LD_PRELOAD=") + ORBITRACE_LOCK_FAULTS_PRELOAD,
                      "ORBITRACE_NO_LOCKS_UNDER=" + (dir / "Data")});
  server.Start(dir.path());
  EXPECT_EQ(server.WaitExit(20000), 1);
  const std::vector<std::string> journal = JournalLines(dir.path());
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string& line) {
    return line.find("не держит блокировки файлов") != std::string::npos;
  })) << ReadFile(dir / "server.out");
  // Nothing was served: the ports never opened.
  EXPECT_FALSE(LoopbackClient(wifiPort).connected());
  EXPECT_FALSE(LoopbackClient(dispatcherPort).connected());
}
#endif

}  // namespace
}  // namespace orbitrace::test
