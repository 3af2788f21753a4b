/*
 * Checks that an .atg device list written by WriteAtgFile reads back through the server's own
 * ReadATGDeviceFile with every serial and password intact, and which passwords ValidAtgPassword
 * accepts.
 */
#include "tools/AtgWriter.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "registry/DeviceSources.h"

namespace orbitrace::tools {
namespace {

// The server's own reader takes every device of the written list, with its password.
TEST(AtgWriterTest, TheServersReaderTakesEveryDevice) {
  test::ScratchDir dir;
  struct Case {
    uint32_t first;
    uint32_t count;
    const char* password;
  };
  // The second case uses an eight-character password with a space, the longest length the check
  // below accepts.
  for (const Case c : {Case{10000, 3, "p"}, Case{9999990, 10, "eight ch"}}) {
    ASSERT_TRUE(WriteAtgFile(dir / "devices.atg", c.first, c.count, c.password).ok());
    DeviceListBuilder list;
    ReadATGDeviceFile(WithTrailingDelim(dir.path()), "", list, "devices.atg");
    ASSERT_EQ(list.Size(), c.count);
    for (uint32_t i = 0; i < c.count; ++i) {
      // Serials run consecutively from first in written order, so the second case ends at 9999990
      // + 9 = 9999999.
      EXPECT_EQ(list.Entries()[i].Serial, c.first + i);
      EXPECT_EQ(list.Entries()[i].Password, c.password);
    }
  }
}

TEST(AtgWriterTest, PasswordsTheListCannotCarryAreRefused) {
  for (const char* good : {"a", "12345678", "with sp"}) EXPECT_TRUE(ValidAtgPassword(good)) << good;
  // Refused: empty, nine or more characters, a semicolon, or a carriage return or line feed.
  for (const char* bad : {"", "123456789", "a;b", "a\rb", "a\nb"})
    EXPECT_FALSE(ValidAtgPassword(bad)) << bad;
}

}  // namespace
}  // namespace orbitrace::tools
