/*
 * Checks that old [REDIRECT] keys in the configuration are moved into a per-server folder named
 * "server-port", with a Settings.ini holding Period, RedirectAll and Format. The move happens
 * through the callback of ReadStartupSettings.
 */
#include "registry/RedirectSettings.h"

#include <gtest/gtest.h>

#include "RegistryFixtures.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"

namespace orbitrace::test {
namespace {

TEST(RedirectSettingsTest, OldKeysMoveIntoAServerFolderOnce) {
  struct Case {
    const char* what;
    std::string keys;
    bool folderExists;     // before the start
    // A new Settings.ini is expected only for an enabled redirect with a server name that stays
    // inside the redirect folder; a folder that already exists keeps its file.
    std::string settings;  // Settings.ini afterwards ("" for none)
  } cases[] = {
      {"enabled", "RedirectEnable=1\r\nRedirectServer=host.example\r\nRedirectPort=2225\r\n", false,
       "[COMMON]\r\nPeriod=60\r\nRedirectAll=0\r\nFormat=0\r\n"},
      {"all values",
       "RedirectEnable=1\r\nRedirectServer=host.example\r\nRedirectPort=2225\r\n"
       "RedirectPeriod=5\r\nRedirectFormat=2\r\nRedirectAll=1\r\n",
       false, "[COMMON]\r\nPeriod=5\r\nRedirectAll=1\r\nFormat=2\r\n"},
      {"disabled", "RedirectEnable=0\r\nRedirectServer=host.example\r\nRedirectPort=2225\r\n",
       false, ""},
      {"folder already there",
       "RedirectEnable=1\r\nRedirectServer=host.example\r\nRedirectPort=2225\r\n", true, "kept"},
      {"server text leaving the folder",
       "RedirectEnable=1\r\nRedirectServer=../x\r\nRedirectPort=2225\r\n", false, ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Settings s;
    s.DerivePaths(dir.path());
    ForceDirectories(s.RedirectDir);
    // The folder name is appended directly, so RedirectDir carries its own trailing separator.
    const std::string folder = s.RedirectDir + "host.example-2225";
    if (c.folderExists) WriteTree(folder + "/Settings.ini", "kept");
    WriteFile(s.ConfigFile, "[REDIRECT]\r\n" + c.keys);
    // Missing Period, All and Format keys take the values 60, 0 and 0 in the written file.
    ASSERT_TRUE(ReadStartupSettings(s, [&](IniFile& ini) {
      MigrateRedirectSettings(ini, s.RedirectDir);
    })) << c.what;
    EXPECT_EQ(ReadFile(folder + "/Settings.ini"), c.settings) << c.what;
    // In every case, disabled or refused included, the [REDIRECT] section is left empty in the
    // configuration.
    EXPECT_EQ(IniFile(s.ConfigFile).ReadSectionValues("REDIRECT").size(), 0u) << c.what;
    // "../x" would have led outside the redirect folder, to the scratch root; no folder is created
    // there.
    EXPECT_FALSE(DirectoryExists(dir / "x-2225")) << c.what;
  }
}

}  // namespace
}  // namespace orbitrace::test
