#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "TestSupport.h"
#include "WiFiTestSupport.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/TextCodec.h"
#include "wifi/WiFiEpoDelivery.h"

namespace orbitrace::test {
namespace {

class WiFiIntegrationTest : public ::testing::Test {
 protected:
  void Start(uint64_t fileSizeLimit = 0) {
    wifiPort = FreeTcpPort();
    WritePortsConfig(dir.path(), FreeTcpPort(), wifiPort, 1);
    server.Start(dir.path(), fileSizeLimit);
  }
  // Lists the device in an ATG file with the password the test messages carry.
  void ListDevice(uint32_t serial) {
    ForceDirectories(dir / "DBF");
    WriteFile(dir / "DBF/devices.atg", std::to_string(serial) + ": PASSWORD=secret12;\r\n");
  }
  // Identifies the device again and again until it is accepted; false when it is not accepted
  // within 20 s.
  static bool IdentifyUntilAccepted(LoopbackClient& device, uint32_t serial) {
    const WiFiMessage identify = Msg(64, serial);
    return WaitUntil(
        [&] {
          return device.Send(identify.Bytes()) &&
                 device.Read(35) == Frame(identify, "DEVICE_ACCEPT", false);
        },
        20000);
  }
  // The path of this week's data file of a device, with the extension `ext`, below
  // `dataFolder` (by default the program folder's "Data").
  std::string WeekFile(uint32_t serial, const char* ext, std::string dataFolder = "") const {
    const LocalDateTime now = SystemClock::Instance().Now();
    const Date monday = MondayOf(Date{now.year, now.month, now.day});
    char name[64];
    std::snprintf(name, sizeof name, "%07u/%07u-%02d%02d%02d.%s", serial, serial, monday.year % 100,
                  monday.month, monday.day, ext);
    if (dataFolder.empty()) dataFolder = dir / "Data";
    return JoinPath(dataFolder, name);
  }
  // Starts the server on `programDir` with the ports, a log level of 1 and `dataFolder`, the
  // DataFolder line's value as the bytes the configuration holds, and lists the device.
  void StartWithDataFolder(const std::string& programDir, const std::string& dataFolder,
                           uint32_t serial) {
    ForceDirectories(JoinPath(programDir, "DBF"));
    WriteFile(JoinPath(programDir, "DBF/devices.atg"),
              std::to_string(serial) + ": PASSWORD=secret12;\r\n");
    wifiPort = FreeTcpPort();
    WriteFile(JoinPath(programDir, "OrbitraceServer.ini"),
              "[COMMON]\r\nDispatcherPort=" + std::to_string(FreeTcpPort()) +
                  "\r\nWiFiPort=" + std::to_string(wifiPort) + "\r\nDataFolder=" + dataFolder +
                  "\r\n[LOG]\r\nLogLevel=1\r\n");
    server.Start(programDir);
  }
  // Identifies the device and uploads three records; true when they were acknowledged.
  ::testing::AssertionResult UploadThreeRecords(uint32_t serial) {
    auto device = Connect();
    if (!device->connected()) return ::testing::AssertionFailure() << "no WiFi port";
    if (!IdentifyUntilAccepted(*device, serial))
      return ::testing::AssertionFailure() << "device " << serial << " not accepted";
    const WiFiMessage upload = Msg(4, serial, Records(3, 16));
    if (!device->Send(upload.Bytes()) || device->Read(33) != Frame(upload, "DATA_ACCEPT", true))
      return ::testing::AssertionFailure() << "upload not acknowledged";
    return ::testing::AssertionSuccess();
  }
  std::unique_ptr<LoopbackClient> Connect() {
    return std::make_unique<LoopbackClient>(wifiPort, 10000);
  }
  bool LogHas(const std::string& text) {
    return WaitUntil(
        [&] { return ChannelLog(dir.path(), "WiFiLog").find(text) != std::string::npos; }, 5000);
  }
  void TearDown() override {
    if (server.pid() <= 0) return;  // skipped before the start
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
  }

  ScratchDir dir;
  ServerProcess server;
  uint16_t wifiPort = 0;
};

TEST_F(WiFiIntegrationTest, UnlistedDeviceGetsTheRefusedTreatment) {
  Start();
  auto device = Connect();
  ASSERT_TRUE(device && device->connected()) << ReadFile(dir / "server.out");
  const WiFiMessage identify = Msg(64, 123456);
  ASSERT_TRUE(device->Send(identify.Bytes()));
  EXPECT_EQ(device->Read(35), Frame(identify, "DEVICE_REJECT", false));
  // Assisted GPS: no answer, connection kept.
  ASSERT_TRUE(device->Send(Msg(7, 123456).Bytes()));
  EXPECT_TRUE(device->Quiet(300));
  const WiFiMessage named = Msg(65, 123456, std::string("030124bin\0", 10) + "x");
  ASSERT_TRUE(device->Send(named.Bytes()));
  EXPECT_EQ(device->Read(35), Frame(named, "DEVICE_REJECT", false));
  // A file command ends the connection without an answer.
  ASSERT_TRUE(device->Send(Msg(4, 123456, Records(1, 16)).Bytes()));
  EXPECT_TRUE(device->ClosedByPeer());
  EXPECT_TRUE(LogHas("Прибор: 123456\tПрибор не обслуживается"));
  EXPECT_TRUE(LogHas("Прибор: 123456\tПрием данных отклонен"));
  EXPECT_TRUE(LogHas("Прибор:      0\tDeviceConnRead return error"));
  EXPECT_TRUE(LogHas("Прибор:      0\tСоединение закрыто"));
}

// A device listed in an ATG file identifies itself, uploads records (resent once), a named file
// and fetches the assisted-GPS file. It needs the device registry behind the service: where the
// registry does not serve devices yet (no password.txt after the first contact), it is skipped.
TEST_F(WiFiIntegrationTest, ListedDeviceUploadsAndFetchesTheAssistedGpsFile) {
  constexpr uint32_t kSerial = 1234567;
  ListDevice(kSerial);
  std::string epo(kEpoFileSize, 'e');
  ForceDirectories(dir / "agpsdata");
  WriteFile(dir / "agpsdata/MTK7d.EPO", epo);
  Start();
  auto device = Connect();
  ASSERT_TRUE(device && device->connected()) << ReadFile(dir / "server.out");
  const WiFiMessage identify = Msg(64, kSerial);
  ASSERT_TRUE(device->Send(identify.Bytes()));
  ASSERT_EQ(device->Read(35).size(), 35u);
  // The first contact stores the device's password.
  EXPECT_TRUE(FileExists(dir / "Data/1234567/password.txt"));
  ASSERT_TRUE(IdentifyUntilAccepted(*device, kSerial));
  const std::string week = WeekFile(kSerial, "sbin");
  const WiFiMessage upload = Msg(4, kSerial, Records(3, 16));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(device->Send(upload.Bytes()));
    EXPECT_EQ(device->Read(33), Frame(upload, "DATA_ACCEPT", true));
  }
  EXPECT_EQ(ReadFile(week), Records(3, 16));
  const WiFiMessage named = Msg(65, kSerial, std::string("030124bin\0", 10) + "named");
  ASSERT_TRUE(device->Send(named.Bytes()));
  EXPECT_EQ(device->Read(33), Frame(named, "DATA_ACCEPT", false));
  EXPECT_EQ(ReadFile(dir / "Data/1234567/1234567-240103.bin"), "named");

  ASSERT_TRUE(device->Send(Msg(7, kSerial).Bytes()));
  std::string received;
  for (uint32_t offset = 0; offset < kEpoFileSize; offset += kEpoChunkSize) {
    const std::string head = device->Read(30);
    ASSERT_EQ(head.size(), 30u);
    received += device->Read(GetU32(Bytes(head.data() + 26)));
    std::string ack = "EPOK";
    AppendU32(ack, offset);
    ASSERT_TRUE(device->Send(ack));
  }
  EXPECT_EQ(device->Read(29).substr(22, 3), "END");
  EXPECT_EQ(received, epo);
  ASSERT_TRUE(device->Send("FINISH"));
  EXPECT_TRUE(device->ClosedByPeer());
  EXPECT_TRUE(LogHas("Прибор:1234567\tПринято 48 байт"));
  EXPECT_TRUE(LogHas("Прибор:1234567\tПринято 0 байт"));
  EXPECT_TRUE(LogHas("Прибор:1234567\tОтправлен EPO файл"));
}

// Under a file-size limit (ulimit -f) an append that crosses it fails like any other write,
// instead of the limit's signal ending the server: the upload is cut back and not acknowledged,
// and the server goes on serving.
TEST_F(WiFiIntegrationTest, UploadCrossingTheFileSizeLimitIsRefusedAndTheServerGoesOn) {
  ORBITRACE_SKIP_FOR_WINDOWS_SERVER("the file-size limit (RLIMIT_FSIZE) is Linux only");
  constexpr uint32_t kSerial = 1234567;
  constexpr uint64_t kLimit = 256 * 1024;  // room for the logs, the journal and the settings
  ListDevice(kSerial);
  Start(kLimit);
  auto device = Connect();
  ASSERT_TRUE(device && device->connected()) << ReadFile(dir / "server.out");
  ASSERT_TRUE(IdentifyUntilAccepted(*device, kSerial));
  // A week file one record short of the limit: an upload of three records crosses it.
  const std::string week = WeekFile(kSerial, "sbin");
  const std::string old = Records(kLimit / 16 - 1, 16);
  WriteFile(week, old);
  ASSERT_TRUE(device->Send(Msg(4, kSerial, Records(3, 16, 100000)).Bytes()));
  EXPECT_EQ(device->Read(33, 1000), "");
  const std::string after = ReadFile(week);
  EXPECT_EQ(after.size(), old.size());
  EXPECT_TRUE(after == old);
  EXPECT_TRUE(LogHas("Прибор:1234567\tНе удалось записать файл " + ExtractFileName(week) +
                     ": File too large"));
  // A later request on the same connection is still served.
  const WiFiMessage named = Msg(65, kSerial, std::string("030124bin\0", 10) + "named");
  ASSERT_TRUE(device->Send(named.Bytes()));
  EXPECT_EQ(device->Read(33), Frame(named, "DATA_ACCEPT", false));
}

// An operator of a Russian Windows machine writes the configuration in its ANSI code page: the
// data folder "Данные" in CP1251. The program folder and so its DBF folder have Cyrillic names
// too. The upload lands in that data folder (a file name in UTF-8 on Linux, where Wine also
// puts the Windows server's files), and nothing lands anywhere else.
TEST_F(WiFiIntegrationTest, UploadLandsInACyrillicDataFolderWrittenInCp1251) {
  constexpr uint32_t kSerial = 1234567;
  const std::string program = dir / "Программа";
  const std::string data = dir / "Данные";
  StartWithDataFolder(program, Utf8ToCp1251(ServerPath(data)), kSerial);
  ASSERT_TRUE(UploadThreeRecords(kSerial)) << ReadFile(JoinPath(program, "server.out"));
  EXPECT_EQ(ReadFile(WeekFile(kSerial, "sbin", data)), Records(3, 16));
  // The program folder holds its own files and no data folder of another spelling.
  for (const DirEntry& e : ListDirectory(program)) {
    EXPECT_TRUE(e.name == "DBF" || e.name == "Logs" || e.name == "Passwords" ||
                e.name.find('.') != std::string::npos)
        << e.name;
  }
  EXPECT_EQ(ListDirectory(dir.path()).size(), 2u);  // the program and the data folder
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(JoinPath(program, "server.out"));
}

// A data folder at the root of a drive holds the device folders directly: with the data folder
// "Q:\" device 1234567 has the folder "Q:\1234567". The drive is a scratch folder mapped in
// the Wine prefix.
TEST_F(WiFiIntegrationTest, DataFolderAtADriveRootHoldsTheDeviceFolders) {
  if (!ServerIsWindowsExe()) GTEST_SKIP() << "drive letters exist only on Windows";
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr);
  constexpr uint32_t kSerial = 1234567;
  const std::string drive = dir / "drive";
  ForceDirectories(drive);
  const std::string mapping = JoinPath(JoinPath(prefix, "dosdevices"), "q:");
  unlink(mapping.c_str());
  ASSERT_EQ(symlink(drive.c_str(), mapping.c_str()), 0) << mapping;
  struct Unmap {
    std::string path;
    ~Unmap() { unlink(path.c_str()); }
  } unmap{mapping};
  StartWithDataFolder(dir.path(), "Q:\\", kSerial);
  ASSERT_TRUE(UploadThreeRecords(kSerial)) << ReadFile(dir / "server.out");
  EXPECT_EQ(ReadFile(WeekFile(kSerial, "sbin", drive)), Records(3, 16));
  EXPECT_FALSE(DirectoryExists(dir / "Q:"));
  EXPECT_FALSE(DirectoryExists(dir / "q:"));
}

}  // namespace
}  // namespace orbitrace::test
