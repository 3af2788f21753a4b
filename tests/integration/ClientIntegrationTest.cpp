#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "DispTestSupport.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "wire/LastPosition.h"

namespace orbitrace::test {
namespace {

struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The dispatcher client run against the server of this test.
class ClientIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForceDirectories(dir / "DBF");
    WriteFile(dir / "DBF/devices.atg", "12345: PASSWORD=route1;\r\n");
    folder = dir / "Data/0012345";
    ForceDirectories(folder);
    WriteFile(folder + "/password.txt", "route1");
    WriteFile(folder + "/lastposition.bin", U32(10620432) + U32(553000000) + U32(2));
    WriteFile(folder + "/0012345-100301.bin", std::string(100, 'a'));
    WriteFile(folder + "/0012345-100308.bin", std::string(48, 'b'));
    port = FreeTcpPort();
    WritePortsConfig(dir.path(), port, FreeTcpPort(), 2);
    ASSERT_TRUE(server.StartAnswering(dir.path()));
    // The device list is built from DBF/*.atg during the start.
    ASSERT_TRUE(WaitUntil([&] { return DeviceListInPlace(dir.path()); }, 15000));
  }
  void TearDown() override {
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0);
  }

  ClientRun Client(const std::string& args) {
    const std::string out = dir / "client.out", err = dir / "client.err";
    const std::string command = std::string(ORBITRACE_CLIENT_PATH) + " " + args +
                                " --server 127.0.0.1:" + std::to_string(port) + " >" + out + " 2>" +
                                err + " </dev/null";
    const int status = std::system(command.c_str());
    ClientRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  ScratchDir dir;
  ServerProcess server;
  uint16_t port = 0;
  std::string folder;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ClientIntegrationTest, PositionsDownloadsAndRoutes) {
  // A device the server does not serve is left out of the answer and named.
  ClientRun r = Client("last-position --json --raw-year 12345:route1 777:x");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.out,
                  "{\"serial\":12345,\"time\":\"2010-01-05 01:00:00\",\"time_s\":315968400,"
                  "\"latitude\":55.500000,\"longitude\":0.000000}"))
      << r.out;
  EXPECT_TRUE(Has(r.err, "no answer for serials: 777")) << r.err;
  // Without --raw-year the record's year (2010, kept modulo 16) is shown as the full year it
  // stands for now; time_s stays the answer's own.
  const int yearBefore = SystemClock::Instance().Now().year;
  r = Client("last-position --json 12345:route1");
  const int yearAfter = SystemClock::Instance().Now().year;
  EXPECT_EQ(r.status, 0) << r.err;
  const auto shown = [&](int year) {
    return Has(r.out, "\"time\":\"" + std::to_string(FullPositionYear(2010, year)) +
                          "-01-05 01:00:00\",\"time_s\":315968400,");
  };
  EXPECT_TRUE(shown(yearBefore) || shown(yearAfter)) << r.out;

  const std::string to = dir / "out";
  r = Client("download 12345:route1 --kind bin --json --to " + to);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\"bytes\":148,")) << r.out;
  EXPECT_EQ(ReadFile(to + "/0012345-100301.bin"), std::string(100, 'a'));
  EXPECT_EQ(ReadFile(to + "/0012345-100308.bin"), std::string(48, 'b'));

  // The second run fetches only what the server got meanwhile: the rest of the week's file
  // and a new one.
  WriteFile(folder + "/0012345-100308.bin", std::string(48, 'b') + std::string(20, 'c'));
  WriteFile(folder + "/0012345-100315.bin", "newweek");
  r = Client("download 12345:route1 --kind bin --json --to " + to);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\"bytes\":27,")) << r.out;
  EXPECT_EQ(ReadFile(to + "/0012345-100308.bin"), std::string(48, 'b') + std::string(20, 'c'));
  EXPECT_EQ(ReadFile(to + "/0012345-100315.bin"), "newweek");
  r = Client("download 12345:route1 --kind bin --json --to " + to);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\"bytes\":0,")) << r.out;

  // A route set here comes back in the device's route file.
  r = Client("set-route 12345:route1 4242");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Client("download 12345:route1 --kind route --no-state --json --to " + to);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string route;
  for (const DirEntry& e : ListDirectory(to))
    if (e.name.size() > 6 && e.name.substr(e.name.size() - 6) == ".route") route = e.name;
  ASSERT_FALSE(route.empty()) << r.out;
  const std::string record = ReadFile(to + "/" + route);
  ASSERT_EQ(record.size(), 12u);
  EXPECT_EQ(record.substr(4), U32(4242) + U32(0));

  r = Client("download 12345:wrong --kind bin --to " + dir / "refused");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "described no bin file of device 12345")) << r.err;
  r = Client("set-route 12345:wrong 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "refused the route for device 12345")) << r.err;
  EXPECT_EQ(Client("set-route 12345:route1 notanumber").status, 2);
}

// The client's --version names the version the server's does; both leave at once with 0.
TEST(ClientCommandLineTest, VersionIsTheServers) {
  const CommandResult server = RunServerCommand("--version");
  const CommandResult client = RunCommand(std::string(ORBITRACE_CLIENT_PATH) + " --version");
  ASSERT_EQ(server.status, 0);
  ASSERT_EQ(client.status, 0);
  ASSERT_EQ(server.out.rfind("orbitrace-server ", 0), 0u) << server.out;
  EXPECT_EQ(client.out, "orbitrace-client " + server.out.substr(17)) << client.out;
}

}  // namespace
}  // namespace orbitrace::test
