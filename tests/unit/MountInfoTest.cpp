/*
 * Tests parsing of lines in the Linux mountinfo format and the search for the mount that holds a
 * path. ParseMountInfoLine splits a line around its optional fields and the "-" separator, and
 * decodes octal escapes. MountContaining runs over a whole list text, here kMountInfo, and picks
 * the deepest mount point that is the path itself or a folder above it. FindFolderMount applies
 * the search to this machine's own list once the folder's real path is resolved, and reports a
 * lookup state when it cannot.
 */
#include "platform/MountInfo.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace orbitrace::test {
namespace {

// Lines as Linux writes them, one of each kind the data folder may live on.
constexpr char kMountInfo[] =
    "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "27 22 0:26 / /tmp rw,nosuid,nodev shared:12 - tmpfs tmpfs rw,size=8155664k\n"
    "45 27 0:40 / /tmp/g/mA rw,relatime - fuse.glusterfs vm:/gv "
    "rw,user_id=0,group_id=0,default_permissions,allow_other,max_read=131072\n"
    "98 22 0:52 / /mnt/orbi\\040data rw,relatime shared:60 master:7 - nfs4 filer:/export/orbi "
    "rw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,retrans=2,"
    "sec=sys,clientaddr=10.0.0.11,local_lock=none,addr=10.0.0.5\n"
    "99 98 0:53 / /mnt/orbi\\040data/ceph rw,relatime - ceph 10.0.0.7:6789:/ "
    "rw,name=orbi,secret=<hidden>,acl\n"
    // Mounted again on the same point: this one hides the first.
    "120 22 0:60 / /mnt/stacked rw - ext4 /dev/vdb rw\n"
    "121 22 0:61 / /mnt/stacked rw - xfs /dev/vdc rw\n";

TEST(MountInfoTest, ParsesFieldsAroundTheOptionalOnesAndDecodesEscapes) {
  // \040 decodes to a space and \134 to a backslash, in the mount point and in the source. The
  // optional fields shared:60 and master:7 are skipped up to the "-", and the trailing \r is not
  // kept in the super options.
  const std::optional<MountEntry> nfs = ParseMountInfoLine(
      "98 22 0:52 / /mnt/orbi\\040data\\134x rw,relatime shared:60 master:7 - nfs4 "
      "filer:/export/a\\040b rw,vers=4.2,local_lock=none\r");
  ASSERT_TRUE(nfs);
  EXPECT_EQ(nfs->mountPoint, "/mnt/orbi data\\x");
  EXPECT_EQ(nfs->fsType, "nfs4");
  EXPECT_EQ(nfs->source, "filer:/export/a b");
  EXPECT_EQ(nfs->superOptions, "rw,vers=4.2,local_lock=none");

  // No optional fields at all.
  const std::optional<MountEntry> gluster = ParseMountInfoLine(
      "45 27 0:40 / /tmp/g/mA rw,relatime - fuse.glusterfs vm:/gv rw,max_read=131072");
  ASSERT_TRUE(gluster);
  EXPECT_EQ(gluster->mountPoint, "/tmp/g/mA");
  EXPECT_EQ(gluster->fsType, "fuse.glusterfs");
  EXPECT_EQ(gluster->source, "vm:/gv");

  // Rejected: an empty line, a line without the "-" separator, one with nothing after it, and a
  // mount point that does not start with "/".
  for (const char* broken : {"", "45 27 0:40 / /tmp/g/mA rw,relatime fuse.glusterfs vm:/gv rw",
                             "45 27 0:40 / /tmp/g/mA rw -", "45 27 0:40 / relative rw - ext4 x rw"})
    EXPECT_FALSE(ParseMountInfoLine(broken)) << broken;
}

TEST(MountInfoTest, PicksTheLongestMountPointAboveThePath) {
  struct Case {
    const char* path;
    const char* mountPoint;
    const char* fsType;
  };
  // A mount point matches only when the path equals it or continues with "/" after it, so
  // "/mnt/orbi database" falls back to "/" although it starts with "/mnt/orbi data". Nested mounts
  // resolve to the deepest one, ceph under the nfs mount. At /mnt/stacked the later xfs line wins.
  for (const Case& c : {
           Case{"/", "/", "ext4"},
           Case{"/srv/orbitrace/Data", "/", "ext4"},
           Case{"/tmp/g/mA", "/tmp/g/mA", "fuse.glusterfs"},
           Case{"/tmp/g/mA/Data/100", "/tmp/g/mA", "fuse.glusterfs"},
           // A name that only starts like the mount point is not below it.
           Case{"/tmp/g/mAB/Data", "/tmp", "tmpfs"},
           Case{"/mnt/orbi data/Data", "/mnt/orbi data", "nfs4"},
           Case{"/mnt/orbi database", "/", "ext4"},
           Case{"/mnt/orbi data/ceph/Data", "/mnt/orbi data/ceph", "ceph"},
           Case{"/mnt/stacked/Data", "/mnt/stacked", "xfs"},
       }) {
    const std::optional<MountEntry> mount = MountContaining(kMountInfo, c.path);
    ASSERT_TRUE(mount) << c.path;
    EXPECT_EQ(mount->mountPoint, c.mountPoint) << c.path;
    EXPECT_EQ(mount->fsType, c.fsType) << c.path;
  }
  // This list has no mount at or above /srv, so there is no result.
  EXPECT_FALSE(MountContaining("45 27 0:40 / /tmp/g/mA rw - fuse.glusterfs vm:/gv rw\n", "/srv"));
}

#ifndef _WIN32
// This process's own list: a scratch folder is found on some mount that holds its real path.
TEST(MountInfoTest, FindsTheMountOfAFolderOfThisMachine) {
  ScratchDir dir;
  // The scratch folder's resolved path must begin with the mount point found, and a file system
  // type must be read for it.
  const FolderMount found = FindFolderMount(dir.path());
  ASSERT_EQ(found.lookup, MountLookup::Found) << found.error.Text();
  EXPECT_EQ(found.realPath.substr(0, found.mount.mountPoint.size()), found.mount.mountPoint);
  EXPECT_FALSE(found.mount.fsType.empty());

  // A folder that does not exist cannot be resolved, so the lookup stops at PathUnresolved with a
  // not-found error.
  const FolderMount missing = FindFolderMount(dir / "missing");
  EXPECT_EQ(missing.lookup, MountLookup::PathUnresolved);
  EXPECT_TRUE(missing.error.IsNotFound());
}
#else
TEST(MountInfoTest, WindowsListsNoMounts) {
  ScratchDir dir;
  // On Windows the lookup reports NoMountList rather than a mount.
  EXPECT_EQ(FindFolderMount(dir.path()).lookup, MountLookup::NoMountList);
}
#endif

}  // namespace
}  // namespace orbitrace::test
