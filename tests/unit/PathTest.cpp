// The forms a folder path can take in the configuration, and the device folder each one leads
// to. Windows paths have drive roots, drive-relative paths, shares, "\\?\" paths, both slashes
// and names whose trailing dots and spaces the system drops; Linux paths have none of these.
#include <gtest/gtest.h>

#include <string>

#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "wire/DeviceNames.h"

namespace orbitrace {
namespace {

struct FolderCase {
  const char* value;      // DataFolder as written in the configuration
  const char* resolved;   // the data folder the server uses
  const char* deviceDir;  // the folder of device 1234
  bool absolute;          // IsAbsolutePath(value)
};

#ifdef _WIN32
constexpr char kProgramDir[] = "C:\\Orbitrace";
const FolderCase kFolderCases[] = {
    {"D:\\", "D:\\", "D:\\0001234", true},
    {"D:\\\\", "D:\\", "D:\\0001234", true},
    {"D:", "D:\\", "D:\\0001234", false},
    {"D:/", "D:\\", "D:\\0001234", true},
    {"D:Data", "D:\\Data", "D:\\Data\\0001234", false},
    {"D:\\Data\\", "D:\\Data", "D:\\Data\\0001234", true},
    {"D:/Data/Orbitrace/", "D:\\Data\\Orbitrace", "D:\\Data\\Orbitrace\\0001234", true},
    {"D:\\Data. ", "D:\\Data", "D:\\Data\\0001234", true},
    {"D:\\Da.ta.\\In ner \\", "D:\\Da.ta\\In ner", "D:\\Da.ta\\In ner\\0001234", true},
    {"D:\\...\\x", "D:\\...\\x", "D:\\...\\x\\0001234", true},
    {"D:\\ . \\x", "D:\\ . \\x", "D:\\ . \\x\\0001234", true},
    {"\\\\server\\share\\Data\\", "\\\\server\\share\\Data", "\\\\server\\share\\Data\\0001234",
     true},
    {"//server/share/Data", "\\\\server\\share\\Data", "\\\\server\\share\\Data\\0001234", true},
    {"\\\\server\\share\\", "\\\\server\\share", "\\\\server\\share\\0001234", true},
    {"\\\\?\\D:\\", "\\\\?\\D:\\", "\\\\?\\D:\\0001234", true},
    {"\\\\?\\D:\\Data. \\", "\\\\?\\D:\\Data. ", "\\\\?\\D:\\Data. \\0001234", true},
    {"\\\\?\\UNC\\server\\share\\Data", "\\\\?\\UNC\\server\\share\\Data",
     "\\\\?\\UNC\\server\\share\\Data\\0001234", true},
    {"\\\\.\\D:\\Data", "\\\\.\\D:\\Data", "\\\\.\\D:\\Data\\0001234", true},
    {"\\", "\\", "\\0001234", true},
    {"Data", "C:\\Orbitrace\\Data", "C:\\Orbitrace\\Data\\0001234", false},
    {"..\\Data", "C:\\Orbitrace\\..\\Data", "C:\\Orbitrace\\..\\Data\\0001234", false},
    {"", "", "", false},
};
#else
constexpr char kProgramDir[] = "/srv/orbitrace";
const FolderCase kFolderCases[] = {
    {"/", "/", "/0001234", true},
    {"///", "/", "/0001234", true},
    {"/var/data/", "/var/data", "/var/data/0001234", true},
    // Dots, spaces, backslashes and colons are ordinary characters of Linux names.
    {"/var/data. ", "/var/data. ", "/var/data. /0001234", true},
    {"D:\\", "/srv/orbitrace/D:\\", "/srv/orbitrace/D:\\/0001234", false},
    {"Data", "/srv/orbitrace/Data", "/srv/orbitrace/Data/0001234", false},
    {"../Data/", "/srv/orbitrace/../Data", "/srv/orbitrace/../Data/0001234", false},
    {"", "", "", false},
};
#endif

TEST(PathTest, EveryFormOfTheDataFolderLeadsToItsDeviceFolders) {
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsAbsolutePath(c.value), c.absolute);
    const std::string resolved = ResolveDataFolder(kProgramDir, c.value);
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(DeviceFolder(resolved, 1234), c.deviceDir);
    // Resolving again changes nothing: the form is final.
    EXPECT_EQ(ResolveDataFolder(kProgramDir, resolved), resolved);
  }
}

struct SplitCase {
  const char* path;
  const char* dir;   // ExtractFileDir
  const char* name;  // ExtractFileName
};

TEST(PathTest, FolderAndNameOfAPath) {
  const SplitCase cases[] = {
      {"/srv/app/orbitrace-server", "/srv/app", "orbitrace-server"},
      {"/x", "/", "x"},
      {"a//b", "a", "b"},
      {"name", "", "name"},
#ifdef _WIN32
      {"D:\\0001234", "D:\\", "0001234"},
      {"D:\\Data\\0001234", "D:\\Data", "0001234"},
      {"D:/Data/x.sbin", "D:/Data", "x.sbin"},
      {"\\\\?\\D:\\x", "\\\\?\\D:\\", "x"},
      {"\\\\server\\share\\x", "\\\\server\\share", "x"},
#endif
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileDir(c.path), c.dir);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
  }
  EXPECT_EQ(ExcludeTrailingSlashes("/a/b///"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), std::string(1, kPathDelim) + "b");
  EXPECT_TRUE(EqualsNoCase("DBF", "dbf"));
  EXPECT_FALSE(EqualsNoCase("dbf", "dbx"));
}

}  // namespace
}  // namespace orbitrace
