// A data folder shared by several servers (ProxyProtocol=1) on a network file system whose
// settings lose records or only delay them, against the real server. The server is shown a list
// of mounts of the test's making (a preload), in which a folder of the test is the mount point;
// what a GlusterFS client keeps in `.meta/` there is the test's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "Loopback.h"
#include "TestSupport.h"
#include "service/OrbitraceService.h"

namespace orbitrace::test {
namespace {

// A client's command line as GlusterFS shows it in `.meta/cmdline`.
std::string GlusterCmdline(const std::string& options, const std::string& mountPoint) {
  return "{ \n  \"Cmdlinestr\": \"/usr/sbin/glusterfs " + options +
         "--process-name fuse --volfile-server=vm --volfile-id=/gv " + mountPoint + "\"\n}";
}

class FaultSuiteSharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A space in the mount point: the list of mounts writes it as "\040".
    mountPoint = std::filesystem::canonical(dir.path()).string() + "/shared data";
    ForceDirectories(mountPoint);
  }
  // Lists the mount point as a file system of `type` from `source` with `options`, below the
  // root's own line, and runs the server with its data folder there.
  void Start(const std::string& type, const std::string& source, const std::string& options) {
    std::string escaped = mountPoint;
    escaped.replace(escaped.find(' '), 1, "\\040");
    WriteFile(dir / "mountinfo",
              "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
              "45 22 0:40 / " +
                  escaped + " rw,relatime shared:60 - " + type + " " + source + " " + options +
                  "\n");
    dispPort = FreeTcpPort();
    wifiPort = FreeTcpPort();
    WriteFile(dir / "OrbitraceServer.ini",
              "[COMMON]\r\nDispatcherPort=" + std::to_string(dispPort) +
                  "\r\nWiFiPort=" + std::to_string(wifiPort) + "\r\nDataFolder=" + mountPoint +
                  "/Data\r\nProxyProtocol=1\r\nProxyFrom=127.0.0.1\r\n");
    server.SetLauncher({"env", std::string("LD_PRELOAD=") + ORBITRACE_FAKE_MOUNTS_PRELOAD,
                        "ORBITRACE_MOUNTINFO=" + (dir / "mountinfo")});
    server.Start(dir.path());
  }
  // A GlusterFS client's `.meta/` at the mount point: its command line and its translators,
  // each a name and a type.
  void WriteGlusterMeta(const std::string& options,
                        const std::vector<std::pair<std::string, std::string>>& translators) {
    const std::string active = mountPoint + "/.meta/graphs/active";
    ForceDirectories(active);
    WriteFile(mountPoint + "/.meta/cmdline", GlusterCmdline(options, mountPoint));
    for (const auto& [name, type] : translators) {
      ForceDirectories(active + "/" + name);
      WriteFile(active + "/" + name + "/type", type + "\n");
    }
  }
  // The journal line holding `text`, or "".
  std::string JournalLine(const std::string& text) {
    for (const std::string& line : JournalLines(dir.path()))
      if (line.find(text) != std::string::npos) return line;
    return "";
  }
  // The line of the standard error (the journal's echo, which marks errors and warnings)
  // holding `text`, or "".
  std::string EchoedLine(const std::string& text) {
    std::istringstream out(ReadFile(dir / "server.out"));
    for (std::string line; std::getline(out, line);)
      if (line.find(text) != std::string::npos) return line;
    return "";
  }
  void ExpectServing() {
    EXPECT_TRUE(LoopbackClient(dispPort, 10000).connected()) << ReadFile(dir / "server.out");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
  }
  void ExpectRefused() {
    EXPECT_EQ(server.WaitExit(20000), kExitStartRefused) << ReadFile(dir / "server.out");
    EXPECT_FALSE(LoopbackClient(wifiPort).connected());
    EXPECT_FALSE(LoopbackClient(dispPort).connected());
  }

  ScratchDir dir;
  std::string mountPoint;
  uint16_t dispPort = 0;
  uint16_t wifiPort = 0;
  ServerProcess server;
};

#define ORBITRACE_SKIP_FOR_WINDOWS_SERVER_PRELOAD() \
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER("the preload is a Linux library; Windows lists no mounts")

// A GlusterFS client mounted with its default timeouts, on a volume that still loads
// write-behind: the start is refused, and one line names every setting and what to do.
TEST_F(FaultSuiteSharedFolder, GlusterFsWithCachesRefusesTheStartNamingEverySetting) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER_PRELOAD();
  WriteGlusterMeta("", {{"gv-client-0", "protocol/client"},
                        {"gv-dht", "cluster/distribute"},
                        {"gv-write-behind", "performance/write-behind"}});
  Start("fuse.glusterfs", "vm:/gv", "rw,user_id=0,group_id=0,allow_other,max_read=131072");
  ExpectRefused();
  const std::string line = JournalLine("небезопасна для нескольких серверов");
  for (const char* named :
       {"/shared data", "attribute-timeout=1", "entry-timeout=1", "performance.write-behind",
        "Служба не запущена", "attribute-timeout=0,entry-timeout=0,negative-timeout=0",
        "gluster volume set gv performance.write-behind off"}) {
    EXPECT_NE(line.find(named), std::string::npos) << named << " in: " << line;
  }
  EXPECT_NE(EchoedLine(line).find("ERROR: "), std::string::npos) << ReadFile(dir / "server.out");
  // The checks' scratch files are gone.
  EXPECT_TRUE(ListDirectory(mountPoint + "/Data").empty());
}

// The strict GlusterFS mount starts and says what it checked.
TEST_F(FaultSuiteSharedFolder, StrictGlusterFsStarts) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER_PRELOAD();
  WriteGlusterMeta("--attribute-timeout=0 --entry-timeout=0 --negative-timeout=0 ",
                   {{"gv-client-0", "protocol/client"}, {"gv-dht", "cluster/distribute"}});
  Start("fuse.glusterfs", "vm:/gv", "rw,user_id=0,group_id=0,allow_other,max_read=131072");
  ExpectServing();
  EXPECT_NE(JournalLine("(fuse.glusterfs vm:/gv на " + mountPoint +
                        "): настройки для нескольких серверов проверены"),
            "")
      << ReadFile(dir / "server.out");
  EXPECT_EQ(EchoedLine("WARNING: "), "");
  EXPECT_EQ(EchoedLine("ERROR: "), "");
}

// What only delays and what could not be looked at are warnings: the server starts.
TEST_F(FaultSuiteSharedFolder, DelaysAndUncheckedSettingsWarnAndStart) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER_PRELOAD();
  {
    SCOPED_TRACE("NFS with the default attribute cache");
    Start("nfs4", "filer:/export/orbitrace",
          "rw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,"
          "retrans=2,sec=sys,clientaddr=10.0.0.11,local_lock=none,addr=10.0.0.5");
    ExpectServing();
    EXPECT_NE(
        EchoedLine("acregmax=60 (по умолчанию), acdirmax=60 (по умолчанию)").find("WARNING: "),
        std::string::npos)
        << ReadFile(dir / "server.out");
  }
  {
    SCOPED_TRACE("GlusterFS without .meta");
    Start("fuse.glusterfs", "vm:/gv", "rw,user_id=0,group_id=0");
    ExpectServing();
    EXPECT_NE(EchoedLine("для нескольких серверов не проверены").find("WARNING: "),
              std::string::npos)
        << ReadFile(dir / "server.out");
  }
}

// Locks that are only local to this machine let two writers in: refused.
TEST_F(FaultSuiteSharedFolder, NfsWithLocalLocksRefusesTheStart) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER_PRELOAD();
  Start("nfs", "filer:/export/orbitrace",
        "rw,vers=3,rsize=1048576,wsize=1048576,namlen=255,acregmax=3,acdirmax=3,hard,nolock,"
        "proto=tcp,timeo=600,retrans=2,sec=sys,mountaddr=10.0.0.5,mountvers=3,mountport=20048,"
        "mountproto=udp,local_lock=all,addr=10.0.0.5");
  ExpectRefused();
  const std::string line = JournalLine("небезопасна для нескольких серверов");
  EXPECT_NE(line.find("nolock, local_lock=all"), std::string::npos) << line;
}

}  // namespace
}  // namespace orbitrace::test
