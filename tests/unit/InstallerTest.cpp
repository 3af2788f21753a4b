#include "service/Installer.h"

#include <gtest/gtest.h>

#include <string>

namespace orbitrace::test {
namespace {

// The command line the service control manager runs the service with: quoted only where the C
// run-time's parser needs it, and the program read back from it as it was registered.
TEST(InstallerTest, ServiceCommandLineQuotesWhatNeedsItAndGivesItsProgramBack) {
  struct Case {
    std::string exe, programDir, commandLine;
  };
  const Case cases[] = {
      {R"(C:\Server\orbitrace-server.exe)", "", R"(C:\Server\orbitrace-server.exe)"},
      {R"(C:\Program Files\Orbitrace\orbitrace-server.exe)", "",
       R"("C:\Program Files\Orbitrace\orbitrace-server.exe")"},
      {R"(C:\Server\orbitrace-server.exe)", R"(D:\Orbitrace Data)",
       R"(C:\Server\orbitrace-server.exe --program-dir "D:\Orbitrace Data")"},
      {R"(C:\Server\orbitrace-server.exe)", R"(D:\)",
       R"(C:\Server\orbitrace-server.exe --program-dir D:\)"},
      // A closing backslash would escape the closing quote: it is doubled.
      {R"(C:\A B\s.exe)", R"(D:\a b\)", R"("C:\A B\s.exe" --program-dir "D:\a b\\")"},
  };
  for (const Case& c : cases) {
    const std::string line = BuildServiceCommandLine(c.exe, c.programDir);
    EXPECT_EQ(line, c.commandLine);
    EXPECT_EQ(CommandLineProgram(line), c.exe) << line;
  }
}

TEST(InstallerTest, CommandLineWordEscapesQuotesAndTheBackslashesBeforeThem) {
  EXPECT_EQ(QuoteCommandLineWord(""), R"("")");
  EXPECT_EQ(QuoteCommandLineWord(R"(a"b)"), R"("a\"b")");
  EXPECT_EQ(QuoteCommandLineWord(R"(a\"b)"), R"("a\\\"b")");
  EXPECT_EQ(QuoteCommandLineWord(R"(a\b c)"), R"("a\b c")");
}

// Registrations made by others: unquoted paths with spaces, arguments after the program.
TEST(InstallerTest, ProgramOfAnUnquotedRegistration) {
  EXPECT_EQ(CommandLineProgram(R"(C:\Program Files\Srv\srv.EXE)"),
            R"(C:\Program Files\Srv\srv.EXE)");
  EXPECT_EQ(CommandLineProgram(R"(C:\Program Files\Srv\srv.exe -k netsvcs)"),
            R"(C:\Program Files\Srv\srv.exe)");
  EXPECT_EQ(CommandLineProgram(R"(C:\Srv\srv.exe.bak\x.exe)"), R"(C:\Srv\srv.exe.bak\x.exe)");
  EXPECT_EQ(CommandLineProgram(R"(C:\Srv\srv -x)"), R"(C:\Srv\srv)");
  EXPECT_EQ(CommandLineProgram(R"(  "C:\Srv\srv.exe)"), R"(C:\Srv\srv.exe)");
  EXPECT_EQ(CommandLineProgram(""), "");
}

}  // namespace
}  // namespace orbitrace::test
