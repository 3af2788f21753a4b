#include "platform/IniFile.h"

#include <algorithm>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "TestSupport.h"
#include "platform/FileSystem.h"
#include "platform/TextCodec.h"

namespace orbitrace {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

TEST(IniFileTest, IntegerReadingRule) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"3", true, 3},
      {"  42", true, 42},
      {"-17", true, -17},
      {"+5", true, 5},
      {"0x1F", true, 31},
      {"0X10", true, 16},
      {"$ff", true, 255},
      {"-$10", true, -16},
      {"0xFFFFFFFF", true, -1},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"0x100000000", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"12abc", false, 0},
      {"abc", false, 0},
      {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(ParseProfileInteger(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(IniFileTest, ReadsIgnoreCaseAndTakeTheFirstMatch) {
  ScratchDir dir;
  WriteFile(dir / "a.ini",
            "; comment\n[Common]\n  Port = 0x10  \nport=99\nname=\"quoted value\"\n"
            "garbage line without equals\n=novalue\n\xff\xfe\x01 binary=\x80\n"
            "[LOG]\nLevel=\n[common]\nPort=7\n");
  IniFile ini(dir / "a.ini");
  EXPECT_EQ(ini.ReadInteger("COMMON", "PORT", 1), 16);
  EXPECT_EQ(ini.ReadString("common", "name", ""), "quoted value");
  EXPECT_TRUE(ini.ValueExists("log", "level"));
  EXPECT_EQ(ini.ReadInteger("LOG", "Level", 3), 3);  // empty value: the fallback
  EXPECT_FALSE(ini.ValueExists("LOG", "Missing"));
  EXPECT_EQ(ini.ReadString("Nope", "x", "fb"), "fb");
  EXPECT_EQ(IniFile(dir / "missing.ini").ReadInteger("A", "B", 9), 9);
}

TEST(IniFileTest, LongValuesAreCutTo2047Characters) {
  ScratchDir dir;
  WriteFile(dir / "a.ini", "[S]\nK=" + std::string(100000, 'x') + "\n");
  EXPECT_EQ(IniFile(dir / "a.ini").ReadString("S", "K", "").size(), 2047u);
}

TEST(IniFileTest, WritesEditInPlaceAndKeepTheRest) {
  ScratchDir dir;
  WriteFile(dir / "a.ini", "; keep me\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n");
  IniFile ini(dir / "a.ini");
  ini.WriteString("a", "X", "5");    // replaced in place
  ini.WriteInteger("A", "z", -3);    // added at the end of its section
  ini.WriteString("C", "w", "new");  // new section at the end
  ini.DeleteKey("b", "Y");
  ini.DeleteKey("B", "absent");  // no error
  EXPECT_EQ(ReadFile(dir / "a.ini"),
            "; keep me\r\n[A]\r\nX=5\r\nz=-3\r\n\r\n[B]\r\n[C]\r\nw=new\r\n");
}

TEST(IniFileTest, WriteToReadOnlyFileRaisesAndDeleteDoesNot) {
  ORBITRACE_SKIP_UNLESS_READ_ONLY_REFUSES_WRITERS();
  ScratchDir dir;
  WriteFile(dir / "a.ini", "[A]\nx=1\n");
  ASSERT_TRUE(SetReadOnly(dir / "a.ini", true));
  IniFile ini(dir / "a.ini");
  EXPECT_THROW(ini.WriteString("A", "y", "2"), IniWriteError);
  EXPECT_NO_THROW(ini.DeleteKey("A", "x"));
  EXPECT_EQ(ReadFile(dir / "a.ini"), "[A]\nx=1\n");
  EXPECT_THROW(IniFile(dir / "no-such-folder/a.ini").WriteString("A", "x", "1"), IniWriteError);
}

// Every entry of a folder, to see that no temporary file stays behind.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const DirEntry& e : ListDirectory(dir)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(IniFileTest, FailedWriteLeavesTheOldFileWhole) {
  ORBITRACE_SKIP_WITHOUT_FILE_SIZE_LIMIT();
  ScratchDir dir;
  const std::string old = "; operator notes\r\n[A]\r\nx=1\r\n";
  WriteFile(dir / "a.ini", old);
  IniFile ini(dir / "a.ini");
  {
    // The new content (a long value) cannot be written whole: files may not grow past 40 bytes.
    test::FileSizeLimit limit(40);
    ASSERT_TRUE(limit.applied());
    EXPECT_THROW(ini.WriteString("A", "x", std::string(100, 'v')), IniWriteError);
  }
  EXPECT_EQ(ReadFile(dir / "a.ini"), old);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a.ini"});
}

TEST(IniFileTest, FolderInTheFilesPlaceIsRefusedAndStaysAFolder) {
  ScratchDir dir;
  ASSERT_TRUE(CreateDir(dir / "b.ini"));
  EXPECT_THROW(IniFile(dir / "b.ini").WriteString("A", "x", "1"), IniWriteError);
  EXPECT_TRUE(DirectoryExists(dir / "b.ini"));
}

#ifndef _WIN32
// Mode bits and owners are those of a POSIX file system.
TEST(IniFileTest, WriteKeepsModeAndOwner) {
  ScratchDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, "[A]\nx=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Root can hand the file to another owner, as an installation may have done.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  }
  IniFile(path).WriteString("A", "y", "2");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(ReadFile(path), "[A]\nx=1\ny=2\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a.ini"});
}
#endif

// "Данные" and a Cyrillic comment as a Windows program of the installation writes them (the
// ANSI code page 1251) and as a Linux editor writes them (UTF-8).
constexpr char kDataCp1251[] = "C:\\\xC4\xE0\xED\xED\xFB\xE5";
constexpr char kDataUtf8[] = "C:\\Данные";
constexpr char kCommentCp1251[] = "; \xEF\xF0\xE8\xEC\xE5\xF0";  // "; пример"

// The ANSI code page of this run: 1251 wherever the tests run on Windows (the Wine runs set a
// Russian locale), and always on Linux.
bool AnsiIs1251() {
  return AnsiCodePage() == 1251;
}

TEST(IniFileTest, TextIsReadInTheEncodingOfItsBytes) {
  if (!AnsiIs1251()) GTEST_SKIP() << "the ANSI code page of this system is not 1251";
  ScratchDir dir;
  const std::string path = dir / "OrbitraceServer.ini";
  struct Case {
    std::string bytes;
    const char* read;  // DataFolder as read (UTF-8)
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {std::string("[COMMON]\r\nDataFolder=") + kDataCp1251 + "\r\n", kDataUtf8},
      {bom + "[COMMON]\r\nDataFolder=" + kDataUtf8 + "\r\n", kDataUtf8},
#ifndef _WIN32
      // A Linux editor's file; on Windows only a byte order mark tells UTF-8 from ANSI text.
      {std::string("[COMMON]\r\nDataFolder=") + kDataUtf8 + "\r\n", kDataUtf8},
#endif
  };
  for (const Case& c : cases) {
    WriteFile(path, c.bytes);
    const IniFile ini(path);
    EXPECT_EQ(ini.ReadString("COMMON", "DataFolder", ""), c.read) << c.bytes;
    // A key written by the program goes into the same file in the file's own encoding, and every
    // other line keeps its bytes.
    IniFile(path).WriteString("COMMON", "Other", kDataUtf8);
    EXPECT_EQ(IniFile(path).ReadString("COMMON", "Other", ""), kDataUtf8) << c.bytes;
    EXPECT_EQ(ReadFile(path).substr(0, c.bytes.size()), c.bytes);
  }
}

TEST(IniFileTest, WritesKeepTheBytesOfEveryLineTheyDoNotChange) {
  if (!AnsiIs1251()) GTEST_SKIP() << "the ANSI code page of this system is not 1251";
  ScratchDir dir;
  const std::string path = dir / "OrbitraceServer.ini";
  const std::string before = std::string(kCommentCp1251) +
                             "\r\n[COMMON]\r\nDataFolder=" + kDataCp1251 +
                             "\r\n[LOG]\r\nLogLevel=1\r\n";
  WriteFile(path, before);
  IniFile ini(path);
  ini.WriteInteger("COMMON", "WiFiPort", 2224);
  ini.WriteString("LOG", "LogLevel", "2");
  ini.DeleteKey("LOG", "Missing");
  EXPECT_EQ(ReadFile(path), std::string(kCommentCp1251) + "\r\n[COMMON]\r\nDataFolder=" +
                                kDataCp1251 + "\r\nWiFiPort=2224\r\n[LOG]\r\nLogLevel=2\r\n");
  // A Cyrillic value written into that file is in its code page too.
  ini.WriteString("COMMON", "DataFolder", "D:\\Архив");
  EXPECT_NE(ReadFile(path).find("DataFolder=D:\\\xC0\xF0\xF5\xE8\xE2\r\n"), std::string::npos);
  EXPECT_EQ(ini.ReadString("COMMON", "DataFolder", ""), "D:\\Архив");
}

}  // namespace
}  // namespace orbitrace
