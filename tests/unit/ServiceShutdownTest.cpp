#include <gtest/gtest.h>

#include <thread>

#include "Loopback.h"
#include "RegistryFixtures.h"
#include "TestSupport.h"
#include "service/OrbitraceService.h"

namespace orbitrace::test {
namespace {

// A stop request runs ServiceStop, which empties the device list; when the system shuts down the
// request loop ends without it and the list stays as it was.
TEST(ServiceShutdownConcurrencyTest, StopEmptiesTheDeviceListShutdownSkipsServiceStop) {
  constexpr uint32_t kSerial = 1234567;
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "stop");
    ScratchDir dir;
    WritePortsConfig(dir.path(), FreeTcpPort(), FreeTcpPort());
    WriteTree(dir / "DBF/list.atg", "1234567: PASSWORD=c;\r\n");
    // The module, its loop and its log writer live until the process ends, as in the server.
    auto* loop = new MainLoop;
    ServiceOptions options;
    options.programDir = dir.path();
    options.ipcPrefix = UniqueIpcPrefix();
    options.rescanTimerMs = 1;  // ticks while ServiceStart still runs
    auto* service = new OrbitraceService(*loop, options);
    std::thread loopThread([loop] { loop->Run(); });
    bool started = true;
    service->ServiceStart(started);
    const bool built =
        WaitUntil([&] { return service->Registry().IsDeviceServed(kSerial); }, 10000);
    EXPECT_TRUE(built) << "the device list was not built";

    std::thread serviceThread([service] { service->ServiceExecute(); });
    service->RequestStop(shutdown);
    serviceThread.join();
    if (built) {
      EXPECT_EQ(service->Registry().IsDeviceServed(kSerial), shutdown);
    }
    EXPECT_TRUE(service->WaitWorkersEnded(10000));
    loop->Quit();
    loopThread.join();
  }
}

}  // namespace
}  // namespace orbitrace::test
