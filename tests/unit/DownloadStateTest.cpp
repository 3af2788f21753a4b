/*
 * Tests that a device download's local file name is built only from a valid serial, date and
 * extension, and that a saved download position survives a save and reload while any damaged state
 * file is refused.
 */
#include "tools/DownloadState.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace orbitrace::tools {
namespace {

TEST(DownloadStateTest, NamesOnlyPlainDeviceFiles) {
  struct Case {
    uint32_t serial;
    const char* date;
    const char* extension;
    const char* name;  // "" when refused
  };
  // The accepted cases show the serial padded to seven digits and the date's three digit pairs in
  // reverse order, so 150310 becomes 100315; a serial of 0 or above 9999999, an impossible or
  // non-digit date and other extensions each give an empty name.
  const Case cases[] = {
      {123, "150310", "bin", "0000123-100315.bin"},
      {9999999, "010100", "sbin", "9999999-000101.sbin"},
      {5, "290212", "route", "0000005-120229.route"},
      {5, "300212", "route", ""},  // no 30 February
      {5, "../../", "bin", ""},
      {5, "0/0310", "bin", ""},
      {5, "??????", "bin", ""},
      {5, "15031", "bin", ""},
      {5, "150310", "../x", ""},
      {5, "150310", "exe", ""},
      {0, "150310", "bin", ""},
      {10000000, "150310", "bin", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LocalFileName(c.serial, c.date, c.extension), c.name) << c.date << " " << c.extension;

  for (const char* bad : {"", ".state", "..", "a/b", "a\\b", "/etc/passwd", "C:x", "a..b", "a b"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  // The longest name accepted is 64 characters.
  EXPECT_FALSE(IsPlainFileName(std::string(65, 'a')));
  EXPECT_TRUE(IsPlainFileName(std::string(64, 'a')));
  EXPECT_TRUE(IsPlainFileName("0000123-bin.state"));
}

TEST(DownloadStateTest, KeepsThePositionAndRefusesADamagedFile) {
  test::ScratchDir dir;
  const DownloadState state(dir.path(), 123, "bin");
  DownloadPosition p;
  std::string error;
  ASSERT_TRUE(state.Load(p, error)) << error;  // no file yet: the start
  EXPECT_EQ(p, DownloadPosition{});

  const DownloadPosition at{"150310", 4096, "sbin"};
  ASSERT_TRUE(state.Save(at, error)) << error;
  DownloadPosition back;
  ASSERT_TRUE(state.Load(back, error)) << error;
  EXPECT_EQ(back, at);

  // Each text lacks a key, has an offset out of range, a refused date or extension, a repeated
  // key, or no key=value lines at all.
  for (const char* damaged :
       {"date=150310\noffset=4096\n", "date=150310\noffset=-1\nextension=bin\n",
        "date=150310\noffset=99999999999\nextension=bin\n",
        "date=../../\noffset=1\nextension=bin\n", "date=150310\noffset=1\nextension=exe\n",
        "date=150310\ndate=150310\noffset=1\nextension=bin\n", "garbage"}) {
    // This overwrites the state's own file, so Load parses exactly this text.
    test::WriteFile(state.Path(), damaged);
    EXPECT_FALSE(state.Load(back, error)) << damaged;
    EXPECT_NE(error.find("does not hold a download position"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace orbitrace::tools
