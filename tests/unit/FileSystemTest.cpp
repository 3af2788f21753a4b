#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "TestSupport.h"

#ifdef _WIN32
#include "platform/win32/WinApi.h"
#else
#include <cerrno>
#endif

namespace orbitrace {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// False where the read-only attribute cannot refuse writers: Wine keeps it as Unix permission
// bits, which root ignores (Wine names the Unix user in WINEUSERNAME).
bool ReadOnlyRefusesWriters() {
#ifdef _WIN32
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const char* user = std::getenv("WINEUSERNAME");
  return !(wine && user != nullptr && std::string_view(user) == "root");
#else
  return true;  // refused by the code itself, whoever runs it
#endif
}

TEST(FileSystemTest, SharingModesConflictLikeExclusiveOpens) {
  ScratchDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "data");
  struct Mode {
    Access access;
    Share share;
  };
  const Mode writerSharingRead{Access::Write, Share::Read};
  const Mode readerSharingRead{Access::Read, Share::Read};
  const Mode readerSharingAll{Access::Read, Share::ReadWrite};
  const Mode writerSharingAll{Access::Write, Share::ReadWrite};
  struct Case {
    Mode first, second;
    bool secondOpens;
  } cases[] = {
      {writerSharingRead, readerSharingAll, true},    // readers that share writing get in
      {writerSharingRead, readerSharingRead, false},  // a reader refusing writers does not
      {writerSharingRead, writerSharingRead, false},  // two exclusive writers
      {readerSharingRead, readerSharingRead, true},   // readers together
      {readerSharingRead, writerSharingRead, false},  // a writer while a reader refuses writers
      {writerSharingAll, writerSharingAll, true},     // the log writer's mode locks nothing
  };
  for (const Case& c : cases) {
    File a, b;
    ASSERT_TRUE(a.Open(path, c.first.access, c.first.share, Disposition::OpenExisting));
    EXPECT_EQ(b.Open(path, c.second.access, c.second.share, Disposition::OpenExisting),
              c.secondOpens);
  }
}

// A writer that lets go of its hold keeps the file open while others write to it, and takes
// the hold back only while no one else holds it, seeing their appends, and only while the file
// still has its name and stays writable. On Windows the hold lasts until the close.
TEST(FileSystemTest, AWriterLetGoOfHoldsAgainOnlyAFileThatIsFreeNamedAndWritable) {
  ScratchDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "ab");
  File keeper, other;
  ASSERT_TRUE(keeper.Open(path, Access::ReadWrite, Share::Read, Disposition::OpenExisting));
  if (!keeper.LetGo()) {
    EXPECT_FALSE(other.Open(path, Access::Write, Share::Read, Disposition::OpenExisting));
    EXPECT_FALSE(keeper.HoldAgain());
    return;
  }
  ASSERT_TRUE(other.Open(path, Access::Write, Share::Read, Disposition::OpenExisting));
  EXPECT_FALSE(keeper.HoldAgain());
  EXPECT_TRUE(keeper.LastError().IsSharingConflict());
  ASSERT_TRUE(other.WriteAt(other.SizeAtOpen(), "cd", 2));
  other.Close();
  ASSERT_TRUE(keeper.HoldAgain());
  EXPECT_EQ(keeper.SizeAtOpen(), 4);
  EXPECT_FALSE(other.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
  ASSERT_TRUE(keeper.WriteAt(4, "e", 1));
  ASSERT_TRUE(keeper.LetGo());
  EXPECT_EQ(ReadFile(path), "abcde");

  // Made read-only, then deleted, while let go of: each time refused (not as a sharing
  // conflict), and let go of again.
  ASSERT_TRUE(SetReadOnly(path, true));
  EXPECT_FALSE(keeper.HoldAgain());
  EXPECT_FALSE(keeper.LastError().IsSharingConflict());
  ASSERT_TRUE(other.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
  other.Close();
  ASSERT_TRUE(SetReadOnly(path, false));
  ASSERT_TRUE(keeper.HoldAgain());
  ASSERT_TRUE(keeper.LetGo());
  ASSERT_TRUE(DeleteFile(path).ok());
  EXPECT_FALSE(keeper.HoldAgain());
  EXPECT_TRUE(keeper.LastError().IsNotFound());
}

TEST(FileSystemTest, ReadOnlyAttributeRefusesWritersUntilCleared) {
  if (!ReadOnlyRefusesWriters()) {
    GTEST_SKIP() << "Wine run by root: the read-only attribute is a permission bit root ignores";
  }
  ScratchDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "keep");
  ASSERT_TRUE(SetReadOnly(path, true));
  EXPECT_TRUE(IsReadOnly(path));
  File f;
  EXPECT_FALSE(f.Open(path, Access::Write, Share::Read, Disposition::CreateAlways));
  EXPECT_EQ(ReadFile(path), "keep");
  EXPECT_TRUE(f.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
  f.Close();
  ASSERT_TRUE(SetReadOnly(path, false));
  ASSERT_TRUE(f.Open(path, Access::Write, Share::Read, Disposition::CreateAlways));
  EXPECT_TRUE(f.Write("new"));
  f.Close();
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(FileSystemTest, CreateAlwaysDoesNotTruncateALockedFile) {
  ScratchDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "locked");
  File holder, other;
  ASSERT_TRUE(holder.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
  EXPECT_FALSE(other.Open(path, Access::Write, Share::Read, Disposition::CreateAlways));
  EXPECT_EQ(ReadFile(path), "locked");
}

// Callers log why a file failed them, except when another holder merely stood in the way.
TEST(FileSystemTest, FailuresTellTheirReasonAndASharingConflictApart) {
  ScratchDir dir;
  WriteFile(dir / "held", "held");
  WriteFile(dir / "readonly", "ro");
  ASSERT_TRUE(SetReadOnly(dir / "readonly", true));
  File holder;
  ASSERT_TRUE(holder.Open(dir / "held", Access::Write, Share::Read, Disposition::OpenExisting));
  struct Case {
    std::string path;
    int code;
    const char* text;  // null where the system's wording varies (Windows: by version, language)
    bool sharingConflict;
  } cases[] = {
#ifdef _WIN32
      {dir / "missing", ERROR_FILE_NOT_FOUND, nullptr, false},
      {dir.path(), ERROR_ACCESS_DENIED, nullptr, false},  // a folder cannot be opened as a file
      {dir / "readonly", ERROR_ACCESS_DENIED, nullptr, false},
      {dir / "held", ERROR_SHARING_VIOLATION, nullptr, true},
#else
      {dir / "missing", ENOENT, "No such file or directory", false},
      {dir.path(), EISDIR, "Is a directory", false},
      {dir / "readonly", EACCES, "Permission denied", false},
      {dir / "held", EBUSY, nullptr, true},
#endif
  };
  for (const Case& c : cases) {
    if (c.path == dir / "readonly" && !ReadOnlyRefusesWriters()) continue;
    File f;
    EXPECT_FALSE(f.Open(c.path, Access::ReadWrite, Share::Read, Disposition::OpenExisting));
    EXPECT_EQ(f.LastError().code(), c.code) << c.path;
    if (c.text != nullptr) {
      EXPECT_EQ(f.LastError().Text(), c.text) << c.path;
    }
    EXPECT_FALSE(f.LastError().Text().empty()) << c.path;
    EXPECT_EQ(f.LastError().IsSharingConflict(), c.sharingConflict) << c.path;
  }
  // A read that finds the file shorter than asked for.
  File f;
  ASSERT_TRUE(f.Open(dir / "readonly", Access::Read, Share::Read, Disposition::OpenExisting));
  EXPECT_EQ(f.LastError().Text(), "");
  char buffer[8];
  EXPECT_FALSE(f.ReadAt(0, buffer, sizeof buffer));
#ifdef _WIN32
  EXPECT_EQ(f.LastError().code(), ERROR_HANDLE_EOF);
#else
  EXPECT_EQ(f.LastError().Text(), "No data available");
#endif
}

// Only the write time is set; the change time becomes the current time, as it cannot be set.
TEST(FileSystemTest, SetLastWriteMillisLeavesTheChangeTimeCurrent) {
  ScratchDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "data");
  FileVersion before, after;
  ASSERT_TRUE(GetFileVersion(path, before));
  for (const int64_t millis : {int64_t{1234567890123}, int64_t{-1500}}) {
    ASSERT_TRUE(SetLastWriteMillis(path, millis));
    ASSERT_TRUE(GetFileVersion(path, after));
    EXPECT_EQ(after.modifyTimeNs, millis * 1000000);
    EXPECT_GE(after.changeTimeNs, before.changeTimeNs);
  }
  EXPECT_FALSE(SetLastWriteMillis(dir / "none", 0));
}

TEST(FileSystemTest, WholeFileWritesNeverReplaceSomeoneElsesSave) {
  ScratchDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "read");
  FileVersion read;
  ASSERT_TRUE(GetFileVersion(path, read));
  // Someone saves the file after it was read: the replacement built from the old content is
  // refused and their save stays.
  WriteFile(path, "their save");
  EXPECT_FALSE(ReplaceFileWhole(path, "ours", &read).ok());
  EXPECT_EQ(ReadFile(path), "their save");
  FileVersion now;
  ASSERT_TRUE(GetFileVersion(path, now));
  EXPECT_TRUE(ReplaceFileWhole(path, "ours", &now).ok());
  EXPECT_EQ(ReadFile(path), "ours");

  // Creation never replaces an existing file.
  EXPECT_TRUE(CreateFileWhole(path, "other", true).IsFileExists());
  EXPECT_EQ(ReadFile(path), "ours");
  EXPECT_TRUE(CreateFileWhole(dir / "g", "new", true).ok());
  EXPECT_TRUE(IsReadOnly(dir / "g"));
  EXPECT_EQ(ReadFile(dir / "g"), "new");

  // Refused like an open for writing: a folder, a file someone holds for writing.
  EXPECT_FALSE(ReplaceFileWhole(dir.path(), "ours").ok());
  {
    File holder;
    ASSERT_TRUE(holder.Open(path, Access::Write, Share::Read, Disposition::OpenExisting));
    EXPECT_TRUE(ReplaceFileWhole(path, "again").IsSharingConflict());
  }
  EXPECT_EQ(ReadFile(path), "ours");
  EXPECT_EQ(ListDirectory(dir.path()).size(), 2u);  // no temporary file stays
}

}  // namespace
}  // namespace orbitrace
