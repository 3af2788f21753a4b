#include "platform/FileWatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "platform/FileSystem.h"

namespace orbitrace {
namespace {

using test::ScratchDir;
using test::WriteFile;

// Every change that can give a file other bytes, or put another file in its place, is
// reported; reading the file, or changing another file of its folder, is not. A watch of the
// file's name and attributes only, held at the same time, is told of all but the writes.
TEST(FileWatchConcurrencyTest, ChangesOfTheFileOrItsFolderAreReportedAndReadsAreNot) {
  ScratchDir dir;
  FileWatcher watcher;
  WriteFile(dir / "probe", "x");
  if (watcher.Add(dir / "probe") == nullptr) GTEST_SKIP() << "this system reports no changes";
  const struct {
    const char* what;
    bool toNameWatch;  // reported to a watch of the name and attributes only
    std::function<void(const std::string& folder)> change;
  } cases[] = {
      {"written in place", false,
       [](const std::string& f) {
         File w;
         ASSERT_TRUE(w.Open(f + "/file", Access::Write, Share::Read, Disposition::OpenExisting));
         ASSERT_TRUE(w.WriteAt(0, "B", 1));
       }},
      {"truncated", false,
       [](const std::string& f) {
         File w;
         ASSERT_TRUE(w.Open(f + "/file", Access::Write, Share::Read, Disposition::OpenExisting));
         ASSERT_TRUE(w.Truncate(0));
       }},
      {"made read-only", true,
       [](const std::string& f) { ASSERT_TRUE(SetReadOnly(f + "/file", true)); }},
      {"replaced by a rename", true,
       [](const std::string& f) {
         WriteFile(f + "/new", "other");
         std::filesystem::rename(f + "/new", f + "/file");
       }},
      {"renamed away", true,
       [](const std::string& f) { std::filesystem::rename(f + "/file", f + "/old"); }},
      {"deleted", true, [](const std::string& f) { ASSERT_TRUE(DeleteFile(f + "/file").ok()); }},
      {"its folder renamed", true,
       [](const std::string& f) { std::filesystem::rename(f, f + "-moved"); }},
  };
  // Waits until every notice of the changes made so far has been read: notices arrive in
  // order, so once a later change to another watched file is reported, they were.
  int marks = 0;
  auto noticesRead = [&] {
    WriteFile(dir / "probe", std::to_string(++marks));
    const std::shared_ptr<const FileWatcher::Watch> marker = watcher.Add(dir / "probe");
    WriteFile(dir / "probe", "changed");
    return test::WaitUntil([&] { return marker->Changed(); }, 5000);
  };
  int n = 0;
  for (const auto& c : cases) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "d" + a number.
    std::string name = "d";
    name += std::to_string(++n);
    const std::string folder = dir / name;
    ASSERT_TRUE(ForceDirectories(folder));
    WriteFile(folder + "/file", "A");
    WriteFile(folder + "/other", "A");
    const std::shared_ptr<const FileWatcher::Watch> watch = watcher.Add(folder + "/file");
    const std::shared_ptr<const FileWatcher::Watch> nameWatch =
        watcher.Add(folder + "/file", FileWatcher::Notices::NameOrAttributes);
    ASSERT_NE(watch, nullptr) << c.what;
    ASSERT_NE(nameWatch, nullptr) << c.what;

    EXPECT_EQ(test::ReadFile(folder + "/file"), "A");
    WriteFile(folder + "/other", "B");
    ASSERT_TRUE(noticesRead()) << c.what;
    EXPECT_FALSE(watch->Changed()) << c.what;
    EXPECT_FALSE(nameWatch->Changed()) << c.what;

    c.change(folder);
    EXPECT_TRUE(test::WaitUntil([&] { return watch->Changed(); }, 5000)) << c.what;
    ASSERT_TRUE(noticesRead()) << c.what;
    EXPECT_EQ(nameWatch->Changed(), c.toNameWatch) << c.what;
  }
}

// A file watched again after it changed gets a new watch, which is unchanged until the next
// change; a file that cannot be watched (it does not exist) gives none.
TEST(FileWatchConcurrencyTest, AChangedFileIsWatchedAfreshAndAMissingOneNot) {
  ScratchDir dir;
  FileWatcher watcher;
  WriteFile(dir / "file", "A");
  const std::shared_ptr<const FileWatcher::Watch> first = watcher.Add(dir / "file");
  if (first == nullptr) GTEST_SKIP() << "this system reports no changes";
  EXPECT_EQ(watcher.Add(dir / "missing"), nullptr);
  // Also where its folder is watched by nothing else (the folder's watch is let go again).
  ASSERT_TRUE(ForceDirectories(dir / "sub"));
  EXPECT_EQ(watcher.Add(dir / "sub/missing"), nullptr);
  WriteFile(dir / "sub/file", "A");
  EXPECT_NE(watcher.Add(dir / "sub/file"), nullptr);
  WriteFile(dir / "file", "B");
  ASSERT_TRUE(test::WaitUntil([&] { return first->Changed(); }, 5000));
  const std::shared_ptr<const FileWatcher::Watch> second = watcher.Add(dir / "file");
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->Changed());
  EXPECT_TRUE(first->Changed());
  WriteFile(dir / "file", "C");
  EXPECT_TRUE(test::WaitUntil([&] { return second->Changed(); }, 5000));
}

// Watches of one file that ask for different notices share the system's watch of it: the one
// let go of first leaves the other watching.
TEST(FileWatchConcurrencyTest, AWatchOfTheSameFileOutlivesAnotherKindLetGoOf) {
  ScratchDir dir;
  FileWatcher watcher;
  WriteFile(dir / "file", "A");
  std::shared_ptr<const FileWatcher::Watch> any = watcher.Add(dir / "file");
  if (any == nullptr) GTEST_SKIP() << "this system reports no changes";
  const std::shared_ptr<const FileWatcher::Watch> name =
      watcher.Add(dir / "file", FileWatcher::Notices::NameOrAttributes);
  ASSERT_NE(name, nullptr);
  any.reset();
  ASSERT_TRUE(SetReadOnly(dir / "file", true));
  EXPECT_TRUE(test::WaitUntil([&] { return name->Changed(); }, 5000));
}

}  // namespace
}  // namespace orbitrace
