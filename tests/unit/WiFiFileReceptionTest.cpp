#include "wifi/WiFiFileReception.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "WiFiTestSupport.h"
#include "wifi/WiFiMessageAssembler.h"

namespace orbitrace {
namespace {

using test::FileSizeLimit;
using test::Frame;
using test::MemoryLink;
using test::Msg;
using test::ReadFile;
using test::Records;
using test::WiFiMessage;
using test::WiFiWorld;
using test::WriteFile;

constexpr uint32_t kPlain = 50000;    // below the trailer serials
constexpr uint32_t kFramed = 123456;  // commands 4, 5, 65

// Every case runs twice: with each upload's file opened and closed, and with the connections
// keeping their week files open between uploads (where the system reports renames and
// deletions; elsewhere nothing is kept, and both runs are alike).
class WiFiFileReceptionTest : public ::testing::TestWithParam<bool> {
 protected:
  WiFiFileReceptionTest() {
    world.registry.served = {kPlain, kFramed};
    if (GetParam()) world.context.keptFiles.Allow(world.context.fileWatcher, 4);
    Restart();
  }
  void Restart() {
    assembler = std::make_unique<WiFiMessageAssembler>(
        WiFiEnv{link, world.writer, 7, world.settings, world.context, options});
  }
  // Sends one message; what the server answered to it.
  std::string Upload(const WiFiMessage& m) {
    link.sent.clear();
    const std::string bytes = m.Bytes();
    EXPECT_TRUE(assembler->DeviceConnRead(bytes.data(), bytes.size()));
    return link.sent;
  }
  std::string Upload(uint8_t command, uint32_t serial, const std::string& data) {
    return Upload(Msg(command, serial, data));
  }
  std::string File(uint32_t serial, const std::string& name) {
    return ReadFile(world.DevicePath(serial, name));
  }
  // The uploads counted as not stored, by step ("locked=2 write=1"; steps at zero left out).
  std::string WriteFailures() const {
    const std::string family = "orbitrace_write_failures_total{kind=\"";
    std::istringstream in(world.context.metrics.Render(ProcessStats{}));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(family, 0) != 0) continue;
      const std::string kind =
          line.substr(family.size(), line.find('"', family.size()) - family.size());
      const std::string count = line.substr(line.rfind(' ') + 1);
      if (count != "0") out += (out.empty() ? "" : " ") + kind + "=" + count;
    }
    return out;
  }
  // Whether this run keeps files: where it asks to and the system reports renames.
  bool Keeps() {
    WriteFile(world.dir / "probe", "x");
    return GetParam() && world.context.fileWatcher.Add(world.dir / "probe") != nullptr;
  }
  // Waits until the watcher has read every notice of the changes made so far: notices arrive
  // in order, so once a later change of another watched file is reported, they were.
  void WaitForNotices() {
    WriteFile(world.dir / "probe", "x");
    const auto marker = world.context.fileWatcher.Add(world.dir / "probe");
    if (marker == nullptr) return;
    WriteFile(world.dir / "probe", "y");
    ASSERT_TRUE(test::WaitUntil([&] { return marker->Changed(); }, 5000));
  }
  std::vector<std::string> DataTree() {
    std::vector<std::string> names;
    for (const DirEntry& e : ListDirectory(world.settings.DataFolder)) {
      names.push_back(e.name);
      for (const DirEntry& f : ListDirectory(world.settings.DataFolder + "/" + e.name))
        names.push_back(e.name + "/" + f.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  WiFiWorld world;
  MemoryLink link;
  WiFiOptions options;
  std::unique_ptr<WiFiMessageAssembler> assembler;
};

TEST_P(WiFiFileReceptionTest, ResentRecordsLandOnceInTheWeekFile) {
  const std::string r = Records(4, 12);
  const std::string r0 = r.substr(0, 12), r1 = r.substr(12, 12), r2 = r.substr(24, 12),
                    r3 = r.substr(36, 12);
  EXPECT_EQ(Upload(1, kPlain, r0 + r1), "DATA ACCEPT\r\n");
  EXPECT_EQ(File(kPlain, "0050000-240101.bin"), r0 + r1);
  // The same 24 bytes again: nothing new, still acknowledged.
  EXPECT_EQ(Upload(1, kPlain, r0 + r1), "DATA ACCEPT\r\n");
  EXPECT_EQ(File(kPlain, "0050000-240101.bin"), r0 + r1);
  // 36 bytes whose first 12 end the file (and whose first 24 do not): the last 24 are new.
  EXPECT_EQ(Upload(1, kPlain, r1 + r2 + r3), "DATA ACCEPT\r\n");
  EXPECT_EQ(File(kPlain, "0050000-240101.bin"), r0 + r1 + r2 + r3);
  EXPECT_EQ(world.Log(),
            (std::vector<std::string>{"INF 50000 Принято 24 байт", "INF 50000 Принято 0 байт",
                                      "INF 50000 Принято 24 байт"}));
}

// A connection remembers the tail of its last append; a file that another writer changed in
// between must be read again, or the repeat check would compare against bytes it no longer ends
// with.
TEST_P(WiFiFileReceptionTest, RepeatCheckSeesChangesOfOtherWritersBetweenUploads) {
  const std::string r = Records(4, 12);
  const std::string r0 = r.substr(0, 12), r1 = r.substr(12, 12), r2 = r.substr(24, 12),
                    r3 = r.substr(36, 12);
  const std::string path = world.DevicePath(kPlain, "0050000-240101.bin");
  struct Case {
    const char* what;
    std::function<void()> between;
    std::string next;      // the connection's second upload
    std::string expected;  // the file afterwards
  };
  const Case cases[] = {
      {"another connection appended",
       [&] {
         MemoryLink other;
         WiFiMessageAssembler b(WiFiEnv{other, world.writer, 8, world.settings, world.context, {}});
         const std::string bytes = Msg(1, kPlain, r2).Bytes();
         ASSERT_TRUE(b.DeviceConnRead(bytes.data(), bytes.size()));
       },
       r2 + r3, r0 + r1 + r2 + r3},
      {"the file was rewritten shorter", [&] { WriteFile(path, r0); }, r0 + r1, r0 + r1},
      {"the file was deleted", [&] { DeleteFile(path); }, r1 + r2, r1 + r2},
  };
  for (const Case& c : cases) {
    DeleteFile(path);
    Restart();
    ASSERT_EQ(Upload(1, kPlain, r0 + r1), "DATA ACCEPT\r\n") << c.what;
    c.between();
    EXPECT_EQ(Upload(1, kPlain, c.next), "DATA ACCEPT\r\n") << c.what;
    EXPECT_EQ(File(kPlain, "0050000-240101.bin"), c.expected) << c.what;
  }
}

// While nobody else writes the file, a connection compares each upload with the bytes it
// remembers of its own appends and reads nothing back: each upload allocates its message buffer
// and no buffer for a tail.
TEST_P(WiFiFileReceptionTest, UploadsOfOneConnectionReadNoTailBackWhileTheFileIsTheirs) {
  static int allocations = 0;
  options.allocate = [](size_t size) {
    ++allocations;
    return std::make_unique<char[]>(size);
  };
  Restart();
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    const std::string block = Records(2, 16, 2 * i);
    allocations = 0;
    ASSERT_EQ(Upload(6, kPlain, block), "DATA ACCEPT\r\n") << i;
    EXPECT_EQ(allocations, 1) << "upload " << i;
    expected += block;
  }
  EXPECT_EQ(File(kPlain, "0050000-240101.sbin"), expected);
  // The last two blocks again (a device that missed both answers): nothing new, found so from
  // the remembered bytes alone.
  allocations = 0;
  ASSERT_EQ(Upload(6, kPlain, Records(2, 16, 8) + Records(2, 16, 10)), "DATA ACCEPT\r\n");
  EXPECT_EQ(allocations, 1);
  EXPECT_EQ(File(kPlain, "0050000-240101.sbin"), expected);
}

TEST_P(WiFiFileReceptionTest, OverlapCandidatesStepByRecordsFromTheShorterLength) {
  struct Case {
    std::string tail;  // the file's last n bytes
    std::string block;
    size_t recordSize;
    size_t overlap;
  } cases[] = {
      {"abcdef", "cdefgh", 2, 4},
      {"abcdef", "ghijkl", 2, 0},
      {"zzab", "abyy", 2, 2},
      {"abcd", "abcd", 4, 4},
      // n = 5 is not a multiple of the record: only 5 is tried, never 4.
      {"xabcd", "abcdefgh", 4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        RepeatOverlap(Bytes(c.tail.data()), c.tail.size(), Bytes(c.block.data()), c.recordSize),
        c.overlap)
        << c.tail << " " << c.block;
  }
}

TEST_P(WiFiFileReceptionTest, BlocksThatAreNotWholeRecordsAreIgnored) {
  EXPECT_EQ(Upload(1, kPlain, std::string(25, 'a')), "");
  EXPECT_EQ(Upload(6, kPlain, std::string(20, 'b')), "");
  EXPECT_EQ(File(kPlain, "0050000-240101.bin"), "");
  EXPECT_EQ(File(kPlain, "0050000-240101.sbin"), "");
  EXPECT_TRUE(world.Log().empty());
}

TEST_P(WiFiFileReceptionTest, TornTailOfACutAppendIsRemovedBeforeTheResentBlock) {
  struct Case {
    uint8_t command;
    const char* file;
    size_t recordSize;
    size_t recordsBefore;  // acknowledged records before the cut append
  } cases[] = {
      {1, "0050000-240101.bin", 12, 1},
      {6, "0050000-240101.sbin", 16, 1},
      {6, "0050000-240101.sbin", 16, 0},  // the cut append was the file's first
  };
  for (const Case& c : cases) {
    WiFiWorld fresh;
    fresh.registry.served = {kPlain};
    MemoryLink out;
    WiFiMessageAssembler a(WiFiEnv{out, fresh.writer, 7, fresh.settings, fresh.context, {}});
    const std::string before = Records(c.recordsBefore, c.recordSize);
    const std::string resent = Records(2, c.recordSize, 1);  // B and C
    ForceDirectories(fresh.settings.DataFolder + "/0050000");
    WriteFile(fresh.DevicePath(kPlain, c.file), before + resent.substr(0, 7));
    const std::string bytes = Msg(c.command, kPlain, resent).Bytes();
    EXPECT_TRUE(a.DeviceConnRead(bytes.data(), bytes.size()));
    EXPECT_EQ(out.sent, "DATA ACCEPT\r\n") << c.file;
    EXPECT_EQ(ReadFile(fresh.DevicePath(kPlain, c.file)), before + resent) << c.file;
    EXPECT_EQ(fresh.Log(),
              (std::vector<std::string>{
                  std::string("ERR 50000 Отрезан неполный хвост файла ") + c.file + ": 7 байт",
                  "INF 50000 Принято " + std::to_string(resent.size()) + " байт"}))
        << c.file;
  }
}

TEST_P(WiFiFileReceptionTest, AcknowledgementsPerCommand) {
  const std::string sbin = Records(2, 16);
  const std::string trailerSerialData = Records(1, 16, 7);
  const WiFiMessage framed = Msg(4, kFramed, sbin);
  const WiFiMessage conf = Msg(5, kFramed, "conf-block");
  EXPECT_EQ(Upload(framed), Frame(framed, "DATA_ACCEPT", true));
  EXPECT_EQ(GetU16(Bytes(link.sent.data() + 8)), 0x57D4);
  EXPECT_EQ(Upload(6, kFramed, test::WithTrailer(trailerSerialData)), "DATA ACCEPT\r\n");
  EXPECT_EQ(File(kFramed, "0123456-240101.sbin"), sbin + trailerSerialData);
  EXPECT_EQ(Upload(conf), Frame(conf, "CONF_ACCEPT", true));
  EXPECT_EQ(Upload(conf), Frame(conf, "CONF_ACCEPT", true));  // no repeat removal for blocks
  EXPECT_EQ(File(kFramed, "0123456-240101.log"), "conf-blockconf-block");
  EXPECT_EQ(world.Log(),
            (std::vector<std::string>{"INF 123456 Принято 32 байт", "INF 123456 Принято 16 байт",
                                      "INF 123456 Принят конфиг", "INF 123456 Принят конфиг"}));
}

TEST_P(WiFiFileReceptionTest, ConfigurationRecordCarriesLengthAndReceptionTime) {
  world.clock.SetLocal(2024, 1, 3, 18, 0, 0);
  const std::string block(100, 'c');
  EXPECT_EQ(Upload(2, kPlain, block), "CONF ACCEPT\r\n");
  const std::string record = File(kPlain, "0050000-240101.log");
  ASSERT_EQ(record.size(), 112u);
  EXPECT_EQ(GetU32(Bytes(record.data())), 112u);
  EXPECT_DOUBLE_EQ(LoadF64(Bytes(record.data() + 4)), 45294.75);  // 2024-01-03 18:00
  EXPECT_EQ(record.substr(12), block);
  EXPECT_EQ(world.Log(), std::vector<std::string>{"INF 50000 Принят конфиг"});
}

TEST_P(WiFiFileReceptionTest, WeekFileIsNamedByItsLocalMondayAcrossTheYearBoundary) {
  struct Case {
    int year, month, day;
    const char* file;
  } cases[] = {
      {2024, 1, 3, "0050000-240101.sbin"},   {2024, 1, 7, "0050000-240101.sbin"},
      {2024, 1, 8, "0050000-240108.sbin"},   {2023, 12, 31, "0050000-231225.sbin"},
      {2024, 12, 31, "0050000-241230.sbin"}, {2021, 1, 1, "0050000-201228.sbin"},
  };
  uint32_t next = 0;
  for (const Case& c : cases) {
    world.clock.SetLocal(c.year, c.month, c.day, 23, 59, 59);
    const std::string record = Records(1, 16, next++);
    EXPECT_EQ(Upload(6, kPlain, record), "DATA ACCEPT\r\n") << c.file;
    EXPECT_NE(File(kPlain, c.file).find(record), std::string::npos) << c.file;
  }
}

// Also where the system would let the writer open a read-only file all the same (under Wine as
// root): the attribute is cleared before the open, not after a refused one.
TEST_P(WiFiFileReceptionTest, ReadOnlyWeekFileIsMadeWritableAndAppended) {
  ForceDirectories(world.settings.DataFolder + "/0050000");
  const std::string path = world.DevicePath(kPlain, "0050000-240101.sbin");
  WriteFile(path, "old-content-16by");
  ASSERT_TRUE(SetReadOnly(path, true));
  EXPECT_EQ(Upload(6, kPlain, Records(1, 16)), "DATA ACCEPT\r\n");
  EXPECT_EQ(ReadFile(path), "old-content-16by" + Records(1, 16));
  EXPECT_FALSE(IsReadOnly(path));
}

TEST_P(WiFiFileReceptionTest, ReplacedDeviceWritesIntoTheReplacingFolder) {
  world.registry.replacements[kFramed] = 777;
  const std::string data = Records(1, 16);
  EXPECT_EQ(Upload(Msg(4, kFramed, data)), Frame(Msg(4, kFramed, data), "DATA_ACCEPT", true));
  EXPECT_EQ(File(777, "0000777-240101.sbin"), data);
  const WiFiMessage named = Msg(65, kFramed, std::string("030124bin\0", 10) + "named");
  EXPECT_EQ(Upload(named), Frame(named, "DATA_ACCEPT", false));
  EXPECT_EQ(File(777, "0000777-240103.bin"), "named");
  EXPECT_EQ(DataTree(), (std::vector<std::string>{"0000777", "0000777/0000777-240101.sbin",
                                                  "0000777/0000777-240103.bin", "0123456"}));
  EXPECT_EQ(world.Log(), (std::vector<std::string>{
                             "INF 123456 Заменяет прибор 777", "INF 123456 Принято 16 байт",
                             "INF 123456 Заменяет прибор 777", "INF 123456 Принято 5 байт"}));
}

TEST_P(WiFiFileReceptionTest, ReplacementPastTheLastSerialIsLoggedAndStoresNothing) {
  world.registry.replacements[kFramed] = 10000000;
  const std::string data = Records(1, 16);
  EXPECT_EQ(Upload(Msg(4, kFramed, data)), "");
  const WiFiMessage named = Msg(65, kFramed, std::string("030124bin\0", 10) + "named");
  EXPECT_EQ(Upload(named), Frame(named, "DATA_REJECT", false));
  const std::string replaces = "INF 123456 Заменяет прибор 10000000";
  const std::string lost =
      "ERR 123456 Номер заменяемого прибора 10000000 больше 9999999: данные не сохранены";
  EXPECT_EQ(world.Log(), (std::vector<std::string>{replaces, lost, replaces, lost,
                                                   "ERR 123456 файл не принят"}));
  EXPECT_EQ(DataTree(), std::vector<std::string>{"0123456"});
}

TEST_P(WiFiFileReceptionTest, NamedFileTakesItsNameFromTheDevice) {
  struct Case {
    std::string prefix;
    const char* file;
  } cases[] = {
      {std::string("030124bin\0", 10), "0123456-240103.bin"},
      {"abcdefbinv", "0123456-efcdab.binv"},
      {std::string("010203a\0\0\0", 10), "0123456-030201.a"},
      {std::string("010203\0\0\0\0", 10), "0123456-030201"},
      {std::string("010203tx\0Z", 10), "0123456-030201.tx"},
      // Stored as Windows stores them: without the dots and spaces that end the name.
      {"040506bin.", "0123456-060504.bin"},
      {std::string("  0708. \0\0", 10), "0123456-0807"},
      {"1 0203txt ", "0123456-03021 .txt"},
  };
  for (const Case& c : cases) {
    const WiFiMessage m = Msg(65, kFramed, c.prefix + "content");
    EXPECT_EQ(Upload(m), Frame(m, "DATA_ACCEPT", false)) << c.file;
    EXPECT_EQ(Upload(m), Frame(m, "DATA_ACCEPT", false)) << c.file;  // appended again
    EXPECT_EQ(File(kFramed, c.file), "contentcontent") << c.file;
  }
  EXPECT_EQ(world.Log().front(), "INF 123456 Принято 7 байт");
}

struct NameCase {
  std::string given;
  const char* stored;  // "" when refused
};

// The name of a command-65 upload: its 6 name characters and 4 extension bytes, in the form
// both systems store it under.
TEST(WiFiNamedFileNameTest, NameIsBuiltAndStoredAsWindowsStoresIt) {
  const NameCase cases[] = {
      {std::string("030124bin\0", 10), "0001234-240103.bin"},
      {std::string("030124tx\0Z", 10), "0001234-240103.tx"},  // bytes after the zero byte
      {"030124sbin", "0001234-240103.sbin"},
      {std::string("030124\0abc", 10), "0001234-240103"},  // no extension: no dot either
      {std::string("030124a.b\0", 10), "0001234-240103.a.b"},
      // Trailing dots and spaces of the whole name are dropped; an extension of nothing else
      // leaves no dot.
      {std::string("030124a.\0\0", 10), "0001234-240103.a"},
      {"030124bin ", "0001234-240103.bin"},
      {std::string("030124.\0..", 10), "0001234-240103"},
      {std::string("030124. .\0", 10), "0001234-240103"},
      {std::string("  0124\0\0\0\0", 10), "0001234-2401"},
      {std::string("  0124. \0\0", 10), "0001234-2401"},
      // Spaces and dots inside a name are ordinary characters; without separators ".." names
      // no other folder.
      {std::string("03 124bin\0", 10), "0001234-24 103.bin"},
      {std::string("..0124bin\0", 10), "0001234-2401...bin"},
      // Separators, drives and the other characters Windows forbids.
      {std::string("030124/\0ab", 10), ""},
      {std::string("0/0124bin\0", 10), ""},
      {std::string("0\\0124bin\0", 10), ""},
      {std::string("0301:4bin\0", 10), ""},
      {std::string("030124b*\0\0", 10), ""},
      {std::string("03?124bin\0", 10), ""},
      {std::string("030124<>\0\0", 10), ""},
      {std::string("03\"124bin\0", 10), ""},
      {std::string("03|124bin\0", 10), ""},
      // Control bytes (a zero byte among the name characters too) and DEL.
      {std::string("03012\0bin\0", 10), ""},
      {std::string("03\x01"
                   "124bin\0",
                   10),
       ""},
      {std::string("030124a\x1f\0\0", 10), ""},
      {std::string("030124a\x7f\0\0", 10), ""},
      // Non-ASCII bytes: UTF-8 here, ANSI text on Windows.
      {std::string("030124b\xC3\xA9\0", 10), ""},
      {std::string("030124b\xE9\0\0", 10), ""},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(NamedFileName(1234, Bytes(c.given.data())), c.stored)
        << ::testing::PrintToString(c.given);
  }
}

// The rules on whole names, including those the serial in front of every uploaded name keeps
// from arising: names of nothing but dots and spaces, and Windows' device names.
TEST(WiFiNamedFileNameTest, PortableNamesRefuseDeviceNamesAndEmptyNames) {
  const NameCase cases[] = {
      {"CON", ""},
      {"con.txt", ""},
      {"Aux", ""},
      {"nul.tar.gz", ""},
      {"PRN. ", ""},  // "PRN" once trimmed
      {"CON .txt", ""},
      {"com1", ""},
      {"LPT9.bin", ""},
      {"COM0", ""},
      {"conout$.log", ""},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"LPTX", "LPTX"},
      {"x.CON", "x.CON"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {". .", ""},
      {"a. . ", "a"},
      {"C:x", ""},
      {"a\\..", ""},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(PortableFileName(c.given), c.stored) << ::testing::PrintToString(c.given);
  }
}

TEST_P(WiFiFileReceptionTest, NamedFileRefusesShortBlocksAndNamesThatLeaveTheFolder) {
  const std::string cases[] = {
      std::string("030124bin", 9),  // the whole block: shorter than name and extension
      std::string("../../bin\0", 10),
      std::string("0/0124bin\0", 10),
      std::string("0\\0124bin\0", 10),
      std::string("03012\0bin\0", 10),  // zero byte among the name characters
      std::string("030124/bi\0", 10),
      std::string("03\x01"
                  "124bin\0",
                  10),
      std::string("030124b\xC3\xA9\0", 10),
      std::string("0301:4bin\0", 10),
  };
  for (const std::string& prefix : cases) {
    WiFiWorld fresh;
    fresh.registry.served = {kFramed};
    fresh.registry.replacements[kFramed] = 777;
    MemoryLink out;
    WiFiMessageAssembler a(WiFiEnv{out, fresh.writer, 7, fresh.settings, fresh.context, {}});
    const WiFiMessage m = Msg(65, kFramed, prefix.size() < 10 ? prefix : prefix + "payload");
    const std::string bytes = m.Bytes();
    EXPECT_TRUE(a.DeviceConnRead(bytes.data(), bytes.size()));
    EXPECT_EQ(out.sent, Frame(m, "DATA_REJECT", false)) << prefix;
    EXPECT_EQ(fresh.Log(), std::vector<std::string>{"ERR 123456 файл не принят"}) << prefix;
    // Nothing was created: not even the replacing device's folder.
    const auto entries = ListDirectory(fresh.settings.DataFolder);
    ASSERT_EQ(entries.size(), 1u) << prefix;
    EXPECT_EQ(entries[0].name, "0123456");
    EXPECT_TRUE(ListDirectory(fresh.settings.DataFolder + "/0123456").empty()) << prefix;
    EXPECT_EQ(ListDirectory(fresh.dir.path()).size(), 2u) << prefix;  // Data and the log
  }
}

TEST_P(WiFiFileReceptionTest, OpenFilesExcludeOtherWritersAndReadersExcludeWriters) {
  const std::string week = Records(1, 16);
  ASSERT_EQ(Upload(6, kPlain, week), "DATA ACCEPT\r\n");
  const std::string weekPath = world.DevicePath(kPlain, "0050000-240101.sbin");
  const std::string namedPath = world.DevicePath(kFramed, "0123456-240103.bin");
  const WiFiMessage named = Msg(65, kFramed, std::string("030124bin\0", 10) + "x");
  ASSERT_EQ(Upload(named), Frame(named, "DATA_ACCEPT", false));
  const std::string more = Records(1, 16, 1);
  struct Holder {
    Access access;
    Share share;
  } holders[] = {{Access::Read, Share::Read}, {Access::Write, Share::Read}};
  for (const Holder& h : holders) {
    orbitrace::File heldWeek, heldNamed;
    ASSERT_TRUE(heldWeek.Open(weekPath, h.access, h.share, Disposition::OpenExisting));
    ASSERT_TRUE(heldNamed.Open(namedPath, h.access, h.share, Disposition::OpenExisting));
    EXPECT_EQ(Upload(6, kPlain, more), "");
    EXPECT_EQ(Upload(named), Frame(named, "DATA_REJECT", false));
  }
  // Another holder standing in the way is no fault of the file: nothing but the refusals, each
  // counted as locked.
  for (const std::string& line : world.Log()) {
    EXPECT_TRUE(line.find("INF") == 0 || line == "ERR 123456 файл не принят") << line;
  }
  EXPECT_EQ(WriteFailures(), "locked=4");
  // A reader that lets writers in does not stand in the way.
  orbitrace::File sharing;
  ASSERT_TRUE(sharing.Open(weekPath, Access::Read, Share::ReadWrite, Disposition::OpenExisting));
  EXPECT_EQ(Upload(6, kPlain, more), "DATA ACCEPT\r\n");
  EXPECT_EQ(ReadFile(weekPath), week + more);
}

TEST_P(WiFiFileReceptionTest, AFileItsHolderLetsGoWhileTriedAgainIsStored) {
  // Where servers share the data folder, the other server's lock goes a moment after its close:
  // here the holder lets go during the first pause, and the upload is stored at once.
  const std::string week = Records(1, 16);
  ASSERT_EQ(Upload(6, kPlain, week), "DATA ACCEPT\r\n");
  const std::string weekPath = world.DevicePath(kPlain, "0050000-240101.sbin");
  orbitrace::File held;
  std::vector<uint32_t> pauses;
  options.pauseBeforeRetry = [&](uint32_t ms) {
    pauses.push_back(ms);
    held.Close();
  };
  Restart();
  ASSERT_TRUE(held.Open(weekPath, Access::Write, Share::Read, Disposition::OpenExisting));
  const std::string more = Records(1, 16, 1);
  EXPECT_EQ(Upload(6, kPlain, more), "DATA ACCEPT\r\n");
  EXPECT_EQ(ReadFile(weekPath), week + more);
  EXPECT_EQ(pauses, std::vector<uint32_t>{5});
  EXPECT_EQ(WriteFailures(), "");

  // A holder that keeps the file: tried again in doubling pauses for 160 ms in all, then
  // refused as before.
  pauses.clear();
  options.pauseBeforeRetry = [&](uint32_t ms) { pauses.push_back(ms); };
  Restart();
  ASSERT_TRUE(held.Open(weekPath, Access::Write, Share::Read, Disposition::OpenExisting));
  EXPECT_EQ(Upload(6, kPlain, Records(1, 16, 2)), "");
  EXPECT_EQ(pauses, (std::vector<uint32_t>{5, 10, 20, 40, 80, 5}));
  EXPECT_EQ(ReadFile(weekPath), week + more);
  EXPECT_EQ(WriteFailures(), "locked=1");
}

TEST_P(WiFiFileReceptionTest, TailThatCannotBeReadBackIsNotAcknowledged) {
  ASSERT_EQ(Upload(6, kPlain, Records(1, 16)), "DATA ACCEPT\r\n");
  // The 32-byte block needs the file's 16-byte tail for the comparison; that buffer fails.
  options.allocate = [](size_t size) {
    return size == 16 ? std::unique_ptr<char[]>() : std::make_unique<char[]>(size);
  };
  Restart();
  EXPECT_EQ(Upload(6, kPlain, Records(2, 16, 1)), "");
  EXPECT_EQ(File(kPlain, "0050000-240101.sbin"), Records(1, 16));
}

TEST_P(WiFiFileReceptionTest, FailedWriteIsNeitherKeptNorAcknowledged) {
  ORBITRACE_SKIP_WITHOUT_FILE_SIZE_LIMIT();
  ASSERT_EQ(Upload(6, kPlain, Records(1, 16)), "DATA ACCEPT\r\n");
  const WiFiMessage named = Msg(65, kFramed, std::string("030124bin\0", 10) + "0123456789abcdef");
  ASSERT_EQ(Upload(named), Frame(named, "DATA_ACCEPT", false));
  const size_t logged = world.Log().size();  // the log file is written before the limit applies
  std::string dataReply, namedReply;
  {
    // Files may not grow beyond 20 bytes: the next appends get only part of the way.
    FileSizeLimit limit(20);
    ASSERT_TRUE(limit.applied());
    dataReply = Upload(6, kPlain, Records(1, 16, 1));
    namedReply = Upload(named);
  }
  EXPECT_EQ(dataReply, "");
  EXPECT_EQ(namedReply, Frame(named, "DATA_REJECT", false));
  // No piece of the refused uploads stays behind.
  EXPECT_EQ(File(kPlain, "0050000-240101.sbin"), Records(1, 16));
  EXPECT_EQ(File(kFramed, "0123456-240103.bin"), "0123456789abcdef");
  // Each failure is logged with the system's reason.
  const auto log = world.Log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(logged), log.end()),
            (std::vector<std::string>{
                "ERR 50000 Не удалось записать файл 0050000-240101.sbin: File too large",
                "ERR 123456 Не удалось записать файл 0123456-240103.bin: File too large",
                "ERR 123456 файл не принят"}));
  EXPECT_EQ(WriteFailures(), "write=2");
}

// Stands in for the sync of an appended file: notes what had been answered to the upload by
// then (the test clears the link before each upload) and succeeds or fails as told.
struct SyncSeam {
  static inline const MemoryLink* link = nullptr;
  static inline std::vector<std::string> answeredBefore;
  static inline bool fail = false;
  static OsError Sync(orbitrace::File&) {
    answeredBefore.push_back(link->sent);
    return fail ? OsError::NotSupported() : OsError();
  }
};

TEST_P(WiFiFileReceptionTest, SyncWritesAcknowledgesOnlySyncedBytes) {
  // The system's own sync, on whatever file system the test folder is on.
  world.settings.SyncWrites = true;
  ASSERT_EQ(Upload(6, kPlain, Records(1, 16)), "DATA ACCEPT\r\n");
  ASSERT_EQ(File(kPlain, "0050000-240101.sbin"), Records(1, 16));

  SyncSeam::link = &link;
  options.syncData = &SyncSeam::Sync;
  Restart();
  const std::string week = "0050000-240101.sbin", conf = "0123456-240101.log",
                    named = "0123456-240103.bin";
  struct Case {
    bool syncWrites;
    bool syncFails;
  };
  // A failing sync first on files that were empty (a created file), then on files with bytes.
  const Case cases[] = {{true, true}, {true, false}, {false, true}, {true, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    world.settings.SyncWrites = c.syncWrites;
    SyncSeam::fail = c.syncFails;
    SyncSeam::answeredBefore.clear();
    world.clock.tick += 61000;  // each failure gets its log line
    const std::string records = Records(1, 16, static_cast<int>(i) + 1),
                      block = "conf" + std::to_string(i), content = "content" + std::to_string(i);
    const std::string weekBefore = File(kPlain, week), confBefore = File(kFramed, conf),
                      namedBefore = File(kFramed, named);
    const WiFiMessage framedConf = Msg(5, kFramed, block);
    const WiFiMessage namedFile = Msg(65, kFramed, std::string("030124bin\0", 10) + content);

    const bool stored = !c.syncWrites || !c.syncFails;
    EXPECT_EQ(Upload(6, kPlain, records), stored ? "DATA ACCEPT\r\n" : "");
    EXPECT_EQ(Upload(framedConf), stored ? Frame(framedConf, "CONF_ACCEPT", true) : "");
    EXPECT_EQ(Upload(namedFile), Frame(namedFile, stored ? "DATA_ACCEPT" : "DATA_REJECT", false));
    EXPECT_EQ(File(kPlain, week), weekBefore + (stored ? records : ""));
    EXPECT_EQ(File(kFramed, conf), confBefore + (stored ? block : ""));
    EXPECT_EQ(File(kFramed, named), namedBefore + (stored ? content : ""));
    // One sync per upload, each before anything was answered; none without SyncWrites.
    EXPECT_EQ(SyncSeam::answeredBefore,
              std::vector<std::string>(c.syncWrites ? 3 : 0, std::string()));
    if (c.syncWrites && c.syncFails) {
      const std::string reason = OsError::NotSupported().Text();
      EXPECT_TRUE(world.LogHas("ERR 50000 Не удалось записать файл " + week + ": " + reason));
      EXPECT_TRUE(world.LogHas("ERR 123456 Не удалось записать файл " + conf + ": " + reason));
      // (One reason a minute per device: the named file's failure shows as its refusal.)
      EXPECT_TRUE(world.LogHas("ERR 123456 файл не принят"));
    }
    // Each upload whose sync failed is counted as a failed sync, not as a failed write.
    EXPECT_EQ(WriteFailures(), "sync=" + std::to_string(i < 3 ? 3 : 6));
  }
  // A resend whose records the file already ends with is synced too before it is acknowledged:
  // they may be the unsynced bytes of an append that a crash interrupted.
  world.settings.SyncWrites = true;
  SyncSeam::fail = false;
  SyncSeam::answeredBefore.clear();
  const std::string weekNow = File(kPlain, week);
  EXPECT_EQ(Upload(6, kPlain, weekNow.substr(weekNow.size() - 16)), "DATA ACCEPT\r\n");
  EXPECT_EQ(File(kPlain, week), weekNow);
  EXPECT_EQ(SyncSeam::answeredBefore, std::vector<std::string>{""});
}

TEST_P(WiFiFileReceptionTest, FailedWritesAreLoggedOnceAMinutePerDevice) {
  ORBITRACE_SKIP_WITHOUT_FILE_SIZE_LIMIT();
  ASSERT_EQ(Upload(6, kPlain, Records(1, 16)), "DATA ACCEPT\r\n");
  const WiFiMessage framed = Msg(4, kFramed, Records(1, 16));
  ASSERT_EQ(Upload(framed), Frame(framed, "DATA_ACCEPT", true));
  world.Log();  // the log file is written before the limit applies
  const std::string plainLine =
      "ERR 50000 Не удалось записать файл 0050000-240101.sbin: File too large";
  const std::string framedLine =
      "ERR 123456 Не удалось записать файл 0123456-240101.sbin: File too large";
  auto count = [&](const std::string& line) {
    const auto log = world.Log();
    return std::count(log.begin(), log.end(), line);
  };
  world.clock.tick = 0xFFFFFF00u;  // the tick count wraps within the minute
  {
    FileSizeLimit limit(20);
    ASSERT_TRUE(limit.applied());
    for (int i = 0; i < 100; ++i) {  // a hundred failures within one second
      EXPECT_EQ(Upload(6, kPlain, Records(1, 16, 1)), "");
      world.clock.tick += 10;
    }
    // Another device's failure within the same second has a line of its own.
    EXPECT_EQ(Upload(Msg(4, kFramed, Records(1, 16, 1))), "");
    world.clock.tick += 58000;  // 59 s after the first line
    EXPECT_EQ(Upload(6, kPlain, Records(1, 16, 1)), "");
  }
  EXPECT_EQ(count(plainLine), 1);
  EXPECT_EQ(count(framedLine), 1);
  {
    FileSizeLimit limit(20);
    ASSERT_TRUE(limit.applied());
    world.clock.tick += 2000;  // 61 s after the first line
    EXPECT_EQ(Upload(6, kPlain, Records(1, 16, 1)), "");
  }
  EXPECT_EQ(count(plainLine), 2);
  EXPECT_EQ(count(framedLine), 1);
}

TEST_P(WiFiFileReceptionTest, FileThatCannotBeOpenedIsLogged) {
  // Folders stand where the week file and the named file would be. The reason logged is the
  // system's for opening a folder as a file.
  ForceDirectories(world.DevicePath(kPlain, "0050000-240101.sbin"));
  ForceDirectories(world.DevicePath(kFramed, "0123456-240103.bin"));
  ::orbitrace::File folder;
  ASSERT_FALSE(folder.Open(world.DevicePath(kPlain, "0050000-240101.sbin"), Access::Write,
                           Share::Read, Disposition::OpenAlways));
  const std::string reason = folder.LastError().Text();
  EXPECT_EQ(Upload(6, kPlain, Records(1, 16)), "");
  const WiFiMessage named = Msg(65, kFramed, std::string("030124bin\0", 10) + "x");
  EXPECT_EQ(Upload(named), Frame(named, "DATA_REJECT", false));
  EXPECT_EQ(world.Log(), (std::vector<std::string>{
                             "ERR 50000 Не удалось записать файл 0050000-240101.sbin: " + reason,
                             "ERR 123456 Не удалось записать файл 0123456-240103.bin: " + reason,
                             "ERR 123456 файл не принят"}));
  EXPECT_EQ(WriteFailures(), "open=2");
}

// A week file kept open between uploads is written again only while it stands at its name with
// the same attributes: one deleted, replaced, renamed away or made read-only in between is
// opened by its name again, and the next upload lands in the week file that has the name.
TEST_P(WiFiFileReceptionTest, AKeptFileThatLostItsNameIsOpenedByTheNameAgain) {
  const std::string path = world.DevicePath(kPlain, "0050000-240101.sbin");
  const std::string first = Records(1, 16), second = Records(1, 16, 1), other = Records(1, 16, 2);
  const struct {
    const char* what;
    std::function<void()> change;
    std::string atName, renamed;  // the file at the name afterwards, and at "old"
  } cases[] = {
      {"deleted", [&] { ASSERT_TRUE(DeleteFile(path).ok()); }, second, ""},
      {"replaced by a rename",
       [&] {
         WriteFile(path + ".new", other);
         std::filesystem::rename(path + ".new", path);
       },
       other + second, ""},
      {"renamed away", [&] { std::filesystem::rename(path, path + ".old"); }, second, first},
      {"made read-only", [&] { ASSERT_TRUE(SetReadOnly(path, true)); }, first + second, ""},
  };
  ASSERT_TRUE(ForceDirectories(ExtractFileDir(path)));
  for (const auto& c : cases) {
    DeleteFile(path + ".old");
    WriteFile(path, "");  // a file that is there before the upload is kept from it on
    Restart();
    ASSERT_EQ(Upload(6, kPlain, first), "DATA ACCEPT\r\n") << c.what;
    EXPECT_EQ(world.context.keptFiles.Kept(), Keeps() ? 1u : 0u) << c.what;
    c.change();
    WaitForNotices();
    EXPECT_EQ(Upload(6, kPlain, second), "DATA ACCEPT\r\n") << c.what;
    EXPECT_EQ(ReadFile(path), c.atName) << c.what;
    EXPECT_FALSE(IsReadOnly(path)) << c.what;
    EXPECT_EQ(FileExists(path + ".old") ? ReadFile(path + ".old") : "", c.renamed) << c.what;
  }
}

// No more files are kept than the service allows: connections past the limit open and close
// their files as before, and a connection that lets go of its file gives its place back.
TEST(WiFiKeptFilesTest, NoMoreFilesAreKeptThanAllowed) {
  WiFiWorld limited;
  WriteFile(limited.dir / "probe", "x");
  if (limited.context.fileWatcher.Add(limited.dir / "probe") == nullptr) {
    GTEST_SKIP() << "this system reports no renames: no file is kept";
  }
  MemoryLink link;
  WiFiOptions options;
  limited.context.keptFiles.Allow(limited.context.fileWatcher, 2);
  const uint32_t serials[] = {kPlain, kPlain + 1, kPlain + 2};
  limited.registry.served = {serials[0], serials[1], serials[2]};
  std::vector<std::unique_ptr<WiFiMessageAssembler>> connections;
  for (uint32_t serial : serials) {
    connections.push_back(std::make_unique<WiFiMessageAssembler>(
        WiFiEnv{link, limited.writer, 7, limited.settings, limited.context, options}));
    for (int i = 0; i < 2; ++i) {  // the second upload finds the file there
      link.sent.clear();
      const std::string bytes = Msg(6, serial, Records(1, 16, i)).Bytes();
      ASSERT_TRUE(connections.back()->DeviceConnRead(bytes.data(), bytes.size()));
      EXPECT_EQ(link.sent, "DATA ACCEPT\r\n");
    }
  }
  EXPECT_EQ(limited.context.keptFiles.Kept(), 2u);
  for (uint32_t serial : serials) {
    const std::string name = "00" + std::to_string(serial) + "-240101.sbin";
    EXPECT_EQ(ReadFile(limited.DevicePath(serial, name)), Records(1, 16) + Records(1, 16, 1));
  }
  connections[0]->LetFilesGo();
  EXPECT_EQ(limited.context.keptFiles.Kept(), 1u);
  const std::string bytes = Msg(6, serials[2], Records(1, 16, 2)).Bytes();
  ASSERT_TRUE(connections[2]->DeviceConnRead(bytes.data(), bytes.size()));
  EXPECT_EQ(limited.context.keptFiles.Kept(), 2u);
  connections.clear();
  EXPECT_EQ(limited.context.keptFiles.Kept(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, WiFiFileReceptionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "KeptOpen" : "ClosedAfterEachUpload";
                         });

}  // namespace
}  // namespace orbitrace
