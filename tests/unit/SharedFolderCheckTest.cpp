#include "service/SharedFolderCheck.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "platform/FileSystem.h"

namespace orbitrace::test {
namespace {

TEST(SharedFolderCheckTest, LocalFolderKeepsLocksAndTheCheckLeavesNothingBehind) {
  ScratchDir dir;
  const LockCheckResult check = CheckSharingLocks(dir.path());
  EXPECT_EQ(check.result, LockCheck::Works) << check.detail;
  EXPECT_TRUE(ListDirectory(dir.path()).empty());

  const LockCheckResult missing = CheckSharingLocks(dir / "missing");
  EXPECT_EQ(missing.result, LockCheck::NotChecked);
  EXPECT_FALSE(missing.detail.empty());
}

// An empty data folder is no folder: its scratch file would land at the root of the file system.
TEST(SharedFolderCheckTest, NoDataFolderIsNotChecked) {
  EXPECT_EQ(CheckSharingLocks("").result, LockCheck::NoFolder);
}

}  // namespace
}  // namespace orbitrace::test
