/*
 * Checks how device folders and week file names are formed from a serial number and a date. It
 * also checks that list files are rewritten in full and that the obsolete .txt list files are
 * deleted.
 */
#include "registry/RegistryFiles.h"

#include <gtest/gtest.h>

#include "RegistryFixtures.h"

namespace orbitrace::test {
namespace {

TEST(RegistryFilesTest, DeviceFolderAndFileNames) {
  // Serials are zero-padded to seven digits; trailing slashes on the data folder are dropped
  // first.
  EXPECT_EQ(DeviceFolder("/srv/Data", 5), JoinPath("/srv/Data", "0000005"));
  EXPECT_EQ(DeviceFolder("/srv/Data", 9999999), JoinPath("/srv/Data", "9999999"));
  EXPECT_EQ(DeviceFolder("/srv/Data//", 5), JoinPath("/srv/Data", "0000005"));
  // No path for a serial out of range or an empty data folder (never the file-system root).
  EXPECT_EQ(DeviceFolder("/srv/Data", 0), "");
  EXPECT_EQ(DeviceFolder("/srv/Data", 10000000), "");
  EXPECT_EQ(DeviceFolder("", 5), "");
  EXPECT_EQ(DeviceFilePath("/srv/Data", 0, Date{2010, 9, 6}, "bin"), "");
  // The file name is the padded serial, a dash, the date as YYMMDD and the extension, placed
  // inside the device folder.
  EXPECT_EQ(DeviceFilePath("/d", 12345, Date{2010, 9, 6}, "sbin"),
            JoinPath(JoinPath("/d", "0012345"), "0012345-100906.sbin"));
  EXPECT_EQ(DeviceFileName(7, Date{2001, 12, 31}, "route"), "0000007-011231.route");
  FakeClock clock;
  clock.SetLocal(2021, 1, 1, 12);  // a Friday
  // MondayOf goes back to the Monday of the local week: Friday 1 January 2021 gives 28 December
  // 2020.
  EXPECT_EQ(MondayOf(clock.Now()), (Date{2020, 12, 28}));
}

TEST(RegistryFilesTest, ListFilesAreRewrittenAndStaleOnesDeleted) {
  ScratchDir dir;
  const std::string path = dir / "Devices.txt";
  WriteFile(path, "an older and longer content");
  // The old file is read-only and longer than the new content. Opening must still succeed, and the
  // old file must be truncated, leaving no tail of the old content.
  SetReadOnly(path, true);
  ListFileWriter out;
  ASSERT_TRUE(out.Open(path));
  out.WriteLine("00001\r\n");
  out.WriteLine("00002\r\n");
  out.Close();
  EXPECT_EQ(ReadFile(path), "00001\r\n00002\r\n");

  for (const char* name : {"DevReplace.txt", "Dispatcher.txt", "DispPasswords.txt", "Redirect.txt",
                           "DevReplace.ini"}) {
    WriteFile(dir / name, "x");
  }
  // DeleteStaleListFiles removes every listed .txt file, the just-written Devices.txt among them,
  // but keeps DevReplace.ini, which differs from DevReplace.txt only in its extension.
  DeleteStaleListFiles(dir.path());
  for (const char* name :
       {"Devices.txt", "DevReplace.txt", "Dispatcher.txt", "DispPasswords.txt", "Redirect.txt"}) {
    EXPECT_FALSE(FileExists(dir / name)) << name;
  }
  EXPECT_TRUE(FileExists(dir / "DevReplace.ini"));
}

}  // namespace
}  // namespace orbitrace::test
