// A data folder whose file system keeps no locks, against the real server.
#include <gtest/gtest.h>

#include <algorithm>

#include "Loopback.h"
#include "TestSupport.h"
#include "service/OrbitraceService.h"

namespace orbitrace::test {
namespace {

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
  EXPECT_EQ(server.WaitExit(20000), kExitStartRefused);
  const std::vector<std::string> journal = JournalLines(dir.path());
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string& line) {
    return line.find("не держит блокировки файлов") != std::string::npos;
  })) << ReadFile(dir / "server.out");
  // Nothing was served: the ports never opened.
  EXPECT_FALSE(LoopbackClient(wifiPort).connected());
  EXPECT_FALSE(LoopbackClient(dispatcherPort).connected());
}

}  // namespace
}  // namespace orbitrace::test
