/*
 * Tests the checks made on the data folder before a server shares it with other servers: live
 * probes of file locks and of write visibility, and a mount review that reads a GlusterFS client's
 * command line and translator graph or NFS mount options. Each finding either refuses start or
 * only warns of delayed visibility. ReviewMount produces a MountReview, RefusesStart decides from
 * it, and MountReviewLines turns it into journal entries at Info, Warning or Error level. Named
 * flattens findings into one string so each case compares against a single expected text.
 */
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
  // A local folder must keep locks, and the probe must remove its scratch files afterwards.
  EXPECT_EQ(check.result, LockCheck::Works) << check.detail;
  EXPECT_TRUE(ListDirectory(dir.path()).empty());

  const LockCheckResult missing = CheckSharingLocks(dir / "missing");
  // A missing folder is NotChecked, not a failure, and the result always carries a reason.
  EXPECT_EQ(missing.result, LockCheck::NotChecked);
  EXPECT_FALSE(missing.detail.empty());
}

// An empty data folder is no folder: its scratch file would land at the root of the file system.
TEST(SharedFolderCheckTest, NoDataFolderIsNotChecked) {
  EXPECT_EQ(CheckSharingLocks("").result, LockCheck::NoFolder);
}

TEST(SharedFolderCheckTest, WritesAreSeenThroughAnotherOpenOnALocalFolder) {
  ScratchDir dir;
  // The same contract for the visibility probe: Seen on a local folder, no files left, and
  // NotChecked with a reason for a missing folder.
  const VisibilityCheckResult check = CheckWriteVisibility(dir.path());
  EXPECT_EQ(check.result, VisibilityCheck::Seen) << check.detail;
  EXPECT_TRUE(ListDirectory(dir.path()).empty());

  const VisibilityCheckResult missing = CheckWriteVisibility(dir / "missing");
  EXPECT_EQ(missing.result, VisibilityCheck::NotChecked);
  EXPECT_FALSE(missing.detail.empty());
}

// The settings found, as "setting" or "setting (default)", in order.
std::string Named(const std::vector<MountFinding>& findings, bool refusing) {
  std::string out;
  for (const MountFinding& f : findings) {
    // Keeps only findings whose refuses flag matches, so refusals and delays are listed apart, in
    // vector order.
    if (f.refuses != refusing) continue;
    // The default mark is appended with no space, as in "attribute-timeout=1(default)".
    out += (out.empty() ? "" : " ") + f.setting + (f.byDefault ? "(default)" : "");
  }
  return out;
}

std::string Cmdline(const std::string& options) {
  // Wraps the options in the JSON text of .meta/cmdline; options must end in a space, since the
  // fixed arguments follow directly.
  return "{ \n  \"Cmdlinestr\": \"/usr/sbin/glusterfs " + options +
         "--process-name fuse --volfile-server=vm --volfile-id=/gv /tmp/g/mA\"\n}";
}

TEST(SharedFolderCheckTest, GlusterCommandLineNamesEveryCachingSetting) {
  struct Case {
    std::string options;
    const char* named;
  };
  for (const Case& c : {
           // Both "--opt=value" and "--opt value" are read and "0.0" counts as zero; any other
           // value, 0.5 or a non-number alike, is named as written. Cache flags are on without a
           // value and off with "=off" or "=false".
           Case{"--attribute-timeout=0 --entry-timeout=0 --negative-timeout=0 ", ""},
           // negative-timeout is 0 unless given; the other two are 1 s.
           Case{"", "attribute-timeout=1(default) entry-timeout=1(default)"},
           Case{"--attribute-timeout 0 --entry-timeout=0.0 ", ""},
           Case{"--attribute-timeout=0 --entry-timeout=0 --negative-timeout=5 ",
                "negative-timeout=5"},
           Case{"--attribute-timeout=0 --entry-timeout=0.5 ", "entry-timeout=0.5"},
           Case{"--attribute-timeout=x --entry-timeout=0 ", "attribute-timeout=x"},
           // A later option overrides an earlier one.
           Case{"--attribute-timeout=0 --entry-timeout=0 --attribute-timeout=2 ",
                "attribute-timeout=2"},
           Case{"--attribute-timeout=0 --entry-timeout=0 --fopen-keep-cache "
                "--kernel-writeback-cache=yes ",
                "kernel-writeback-cache fopen-keep-cache"},
           Case{"--attribute-timeout=0 --entry-timeout=0 --fopen-keep-cache=off "
                "--kernel-writeback-cache=false ",
                ""},
       }) {
    std::vector<MountFinding> findings;
    ASSERT_TRUE(GlusterCommandLineFindings(Cmdline(c.options), findings)) << c.options;
    // Findings come in a fixed order, not command-line order: kernel-writeback-cache is named
    // before fopen-keep-cache though it is given after it.
    EXPECT_EQ(Named(findings, true), c.named) << c.options;
    // No command-line finding is a mere delay; each one refuses.
    EXPECT_EQ(Named(findings, false), "") << c.options;
  }
  std::vector<MountFinding> none;
  // An empty text and a cut-off JSON string both fail, and a failed parse adds nothing to the
  // findings.
  EXPECT_FALSE(GlusterCommandLineFindings("", none));
  EXPECT_FALSE(GlusterCommandLineFindings("{ \"Cmdlinestr\": \"/usr/sbin/glusterfs --attr", none));
  EXPECT_TRUE(none.empty());
}

TEST(SharedFolderCheckTest, GlusterCachingTranslatorsAreNamedByTheirVolumeOption) {
  const std::vector<GlusterTranslator> strict = {{"gv", "debug/io-stats"},
                                                 {"gv-client-0", "protocol/client"},
                                                 {"gv-client-1", "protocol/client"},
                                                 {"gv-dht", "cluster/distribute"},
                                                 {"gv-replicate-0", "cluster/replicate"},
                                                 {"gv-utime", "features/utime"},
                                                 {"meta-autoload", "meta"},
                                                 {"gv-io-threads", "performance/io-threads"}};
  // Translators that are not caches, io-threads included, produce no finding.
  EXPECT_EQ(Named(GlusterTranslatorFindings(strict, "gv"), true), "");

  std::vector<GlusterTranslator> defaults = strict;
  // Each cache translator is named by the volume option that turns it off; md-cache appears as
  // performance.stat-prefetch, the others under their own names.
  for (const char* type : {"write-behind", "quick-read", "open-behind", "md-cache", "io-cache",
                           "read-ahead", "readdir-ahead", "nl-cache"})
    defaults.push_back({std::string("gv-") + type, std::string("performance/") + type});
  const std::vector<MountFinding> found = GlusterTranslatorFindings(defaults, "gv");
  EXPECT_EQ(Named(found, true),
            "performance.write-behind performance.quick-read performance.open-behind "
            "performance.stat-prefetch performance.io-cache performance.read-ahead "
            "performance.readdir-ahead performance.nl-cache");
  // Each finding carries the gluster command that switches it off for the given volume.
  EXPECT_EQ(found.front().remedy, "gluster volume set gv performance.write-behind off");

  // Without a type the name tells; renamed translators are told by their type; the numbered
  // readdir-ahead copies are parallel-readdir's, named once.
  EXPECT_EQ(Named(GlusterTranslatorFindings({{"gv-write-behind", ""},
                                             {"cache", "performance/io-cache"},
                                             {"gv-readdir-ahead-0", "performance/readdir-ahead"},
                                             {"gv-readdir-ahead-1", "performance/readdir-ahead"},
                                             {"gv-read-ahead", "performance/io-threads"}},
                                            "gv"),
                  true),
            "performance.write-behind performance.io-cache performance.parallel-readdir");

  // The volume is the first path element after the colon, with or without a slash; a
  // comma-separated server list before it is ignored.
  EXPECT_EQ(GlusterVolumeName("vm:/gv"), "gv");
  EXPECT_EQ(GlusterVolumeName("a,b,c:/orbi/sub/dir"), "orbi");
  EXPECT_EQ(GlusterVolumeName("vm:gv"), "gv");
}

TEST(SharedFolderCheckTest, NfsOptionsThatLoseRecordsRefuseAndLongAttributeCachesWarn) {
  constexpr char kBase[] =
      "rw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,retrans=2,"
      "sec=sys,clientaddr=10.0.0.11,";
  struct Case {
    std::string options;
    const char* refusing;
    const char* delaying;
  };
  for (const Case& c : {
           // NFS attribute caches count as 60 s when acregmax or acdirmax is absent and only warn;
           // 3 s or less passes, so acdirmax=2 is silent while acregmax=10 warns. nocto, nolock
           // and local_lock=all or posix refuse.
           Case{"local_lock=none,addr=10.0.0.5", "", "acregmax=60(default) acdirmax=60(default)"},
           Case{"acregmin=3,acregmax=3,acdirmin=3,acdirmax=3,local_lock=none", "", ""},
           Case{"acregmax=10,acdirmax=2,local_lock=none", "", "acregmax=10"},
           Case{"acregmin=0,acregmax=0,acdirmin=0,acdirmax=0,noac,local_lock=none", "", ""},
           Case{"acdirmax=3,noac,nocto,local_lock=none", "nocto", ""},
           Case{"actimeo=3,acregmax=3,acdirmax=3,nolock,local_lock=all", "nolock local_lock=all",
                ""},
           Case{"acregmax=3,acdirmax=3,local_lock=posix", "local_lock=posix", ""},
           // Locks of flock() alone stay local: the server's byte-range locks are unaffected.
           Case{"acregmax=3,acdirmax=3,local_lock=flock", "", ""},
       }) {
    // The common prefix is prepended to every case and names nothing in any of them.
    const std::vector<MountFinding> found = NfsFindings(kBase + c.options);
    EXPECT_EQ(Named(found, true), c.refusing) << c.options;
    EXPECT_EQ(Named(found, false), c.delaying) << c.options;
  }
}

// A GlusterFS client's .meta as it is at its mount point, made in a scratch folder.
class GlusterMetaTest : public ::testing::Test {
 protected:
  // Builds .meta/cmdline and, under .meta/graphs/active, one folder per translator holding a type
  // file, plus a volfile.
  void Write(const std::string& options, const std::vector<GlusterTranslator>& translators) {
    const std::string active =
        JoinPath(JoinPath(JoinPath(dir.path(), ".meta"), "graphs"), "active");
    ForceDirectories(active);
    WriteFile(JoinPath(JoinPath(dir.path(), ".meta"), "cmdline"), Cmdline(options));
    for (const GlusterTranslator& t : translators) {
      ForceDirectories(JoinPath(active, t.name));
      WriteFile(JoinPath(JoinPath(active, t.name), "type"), t.type + "\n");
    }
    WriteFile(JoinPath(active, "volfile"), "volume gv-client-0\nend-volume\n");
  }
  // Reviews the scratch folder as a fuse.glusterfs mount of vm:/gv, so ReviewMount reads the fake
  // .meta from there.
  MountReview Review() { return ReviewMount({dir.path(), "fuse.glusterfs", "vm:/gv", "rw"}); }
  ScratchDir dir;
};

TEST_F(GlusterMetaTest, StrictClientPasses) {
  Write("--attribute-timeout=0 --entry-timeout=0 --negative-timeout=0 ",
        {{"gv-client-0", "protocol/client"}, {"gv-dht", "cluster/distribute"}});
  const MountReview review = Review();
  EXPECT_TRUE(review.findings.empty()) << Named(review.findings, true);
  EXPECT_TRUE(review.notChecked.empty());
  EXPECT_FALSE(RefusesStart(review));
  // A clean review gives a single Info line naming the data folder, file system type, source and
  // mount point.
  const std::vector<JournalEntry> lines = MountReviewLines("/srv/Data", review);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, JournalLevel::Info);
  EXPECT_EQ(lines[0].text, "Файловая система папки данных /srv/Data (fuse.glusterfs vm:/gv на " +
                               dir.path() + "): настройки для нескольких серверов проверены");
}

TEST_F(GlusterMetaTest, CachingClientIsRefusedWithEverySettingAndRemedyInOneLine) {
  // Only negative-timeout is given, so attribute-timeout and entry-timeout refuse at their default
  // of 1; write-behind and md-cache refuse under their volume options.
  Write("--negative-timeout=0 ", {{"gv-dht", "cluster/distribute"},
                                  {"gv-write-behind", "performance/write-behind"},
                                  {"gv-md-cache", "performance/md-cache"}});
  const MountReview review = Review();
  EXPECT_TRUE(RefusesStart(review));
  const std::vector<JournalEntry> lines = MountReviewLines("/srv/Data", review);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, JournalLevel::Error);
  // Every refusal and every remedy goes into one Error line: the mount options to use first, then
  // one gluster command per translator.
  EXPECT_EQ(lines[0].text,
            "Файловая система папки данных /srv/Data (fuse.glusterfs vm:/gv на " + dir.path() +
                ") небезопасна для нескольких серверов: attribute-timeout=1 (по умолчанию), "
                "entry-timeout=1 (по умолчанию), performance.write-behind, "
                "performance.stat-prefetch. Служба не запущена: записи могли бы теряться, а два "
                "сервера писать в один файл. Исправьте: смонтируйте том с "
                "attribute-timeout=0,entry-timeout=0,negative-timeout=0; gluster volume set gv "
                "performance.write-behind off; gluster volume set gv performance.stat-prefetch "
                "off");
  // RefusingSettings lists the same settings separated by commas, without the default mark.
  EXPECT_EQ(RefusingSettings(review),
            "attribute-timeout=1, entry-timeout=1, performance.write-behind, "
            "performance.stat-prefetch");
}

// What cannot be read is a warning, never a refusal.
TEST_F(GlusterMetaTest, UnreadableMetaIsAWarning) {
  // Write is never called, so .meta is absent; the two unread parts go to notChecked and give a
  // Warning, not a refusal.
  const MountReview review = Review();
  EXPECT_FALSE(RefusesStart(review));
  EXPECT_EQ(review.notChecked.size(), 2u);
  const std::vector<JournalEntry> lines = MountReviewLines("/srv/Data", review);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, JournalLevel::Warning);
  EXPECT_NE(lines[0].text.find("не проверены: командную строку клиента GlusterFS (.meta/cmdline) "
                               "не прочитать"),
            std::string::npos)
      << lines[0].text;
}

TEST(SharedFolderCheckTest, DelaysWarnApartFromRefusals) {
  MountReview review = ReviewMount(
      {"/mnt/orbi", "nfs4", "filer:/orbi", "rw,vers=4.2,hard,nocto,local_lock=none,addr=10.0.0.5"});
  const std::vector<JournalEntry> lines = MountReviewLines("/mnt/orbi/Data", review);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, JournalLevel::Error);
  EXPECT_NE(lines[0].text.find(": nocto. Служба не запущена"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[1].level, JournalLevel::Warning);
  EXPECT_EQ(lines[1].text,
            "Файловая система папки данных /mnt/orbi/Data (nfs4 filer:/orbi на /mnt/orbi) "
            "показывает записи других серверов с опозданием: acregmax=60 (по умолчанию), "
            "acdirmax=60 (по умолчанию). Диспетчеры увидят новые записи позже; чтобы сразу, "
            "смонтируйте с actimeo=3 или меньше");
}

TEST(SharedFolderCheckTest, OtherFileSystemsAreNamedWithWhatWasChecked) {
  struct Case {
    const char* fsType;
    const char* says;
  };
  // CephFS, under either client, gets an Info line saying it keeps client caches in step itself;
  // other types, ext4 here, get an Info line saying they are not checked.
  for (const Case& c : {Case{"ceph", "CephFS согласует кэши клиентов сама"},
                        Case{"fuse.ceph-fuse", "CephFS согласует кэши клиентов сама"},
                        Case{"ext4", "настройки этого типа файловой системы не проверяются"}}) {
    const MountReview review = ReviewMount({"/mnt/x", c.fsType, "src", "rw"});
    const std::vector<JournalEntry> lines = MountReviewLines("/mnt/x/Data", review);
    ASSERT_EQ(lines.size(), 1u) << c.fsType;
    EXPECT_EQ(lines[0].level, JournalLevel::Info);
    EXPECT_NE(lines[0].text.find(c.says), std::string::npos) << lines[0].text;
  }
}

}  // namespace
}  // namespace orbitrace::test
