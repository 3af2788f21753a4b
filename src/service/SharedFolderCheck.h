// The start-up checks of the data folder's file system: the sharing modes that keep two writers
// out of one device file must really exclude, also when the folder is shared by several servers
// over a network file system; and where several servers share it, a write must be seen at once
// through another open, and the file system must not be mounted with settings that keep writes
// or file sizes in one machine's cache.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/JournalSink.h"
#include "platform/MountInfo.h"

namespace orbitrace {

enum class LockCheck {
  Works,       // an open that shares nothing refuses a second open
  NoLocks,     // the lock could not be taken, or it did not keep the second open out
  NotChecked,  // no scratch file could be made or opened (the folder is not writable)
  NoFolder,    // no data folder is set: nothing is stored, and nothing was checked
};

struct LockCheckResult {
  LockCheck result = LockCheck::NotChecked;
  std::string detail;  // why, for the journal; empty when the locks work
};

// Makes a scratch file of a name of its own in `folder`, opens it for writing sharing nothing,
// then tries a second, conflicting open, and removes the file again. An empty `folder` is no
// folder (joined to a name it would be the root of the file system): it touches nothing.
LockCheckResult CheckSharingLocks(const std::string& folder);

enum class VisibilityCheck {
  Seen,        // both writes were seen at once, size and bytes, through the other open
  NotSeen,     // the other open saw an old size or old bytes
  NotChecked,  // no scratch file could be made, opened or written
};

struct VisibilityCheckResult {
  VisibilityCheck result = VisibilityCheck::NotChecked;
  std::string detail;  // what was seen instead, or why nothing was checked; empty when seen
};

// Makes a scratch file of a name of its own in `folder` (not empty) and opens it twice, for
// writing and for reading; appends two blocks through the first open and after each one reads
// the size and every byte through the second, then removes the file. This catches a cache on
// this machine that keeps the size or the bytes an open has seen; another machine's cache is
// out of its sight.
VisibilityCheckResult CheckWriteVisibility(const std::string& folder);

// A setting of the data folder's mount that matters when several servers share the folder.
struct MountFinding {
  // True: records can be lost or two writers let into one file, and the server must not start.
  // False: other servers' writes are only seen later.
  bool refuses = false;
  std::string setting;     // as it is written: "nolock", "performance.write-behind", "acregmax=60"
  bool byDefault = false;  // the value is the default, in force because nothing was written
  std::string remedy;      // what to do about it (the same text for settings fixed together)
};

// The settings of a GlusterFS client's command line (the JSON of `.meta/cmdline` at its mount
// point) that keep attributes, names, writes or pages in the kernel: attribute-timeout and
// entry-timeout not 0 (1 s unless given), negative-timeout not 0 (0 unless given),
// kernel-writeback-cache, fopen-keep-cache. False when the text holds no command line.
bool GlusterCommandLineFindings(std::string_view cmdlineJson, std::vector<MountFinding>& out);

// One translator of a GlusterFS client's graph (`.meta/graphs/active/`): its name and its type
// (the `type` file in its folder; empty when it could not be read).
struct GlusterTranslator {
  std::string name;
  std::string type;
};
// The caching translators among `translators`, each named by the volume option that loads it
// (performance.write-behind, quick-read, open-behind, stat-prefetch, io-cache, read-ahead,
// readdir-ahead or parallel-readdir, nl-cache), with the command that turns it off for
// `volume`, in that order and each option once. Told by their type, or by their name where the
// type is unknown.
std::vector<MountFinding> GlusterTranslatorFindings(
    const std::vector<GlusterTranslator>& translators, std::string_view volume);

// The volume of a GlusterFS mount's source ("host:/volume", "host1,host2:/volume/subdir").
std::string GlusterVolumeName(std::string_view source);

// The NFS mount options among `superOptions` (as /proc/self/mountinfo lists them; the kernel
// leaves out those at their default) that matter: nolock, local_lock=posix or all and nocto
// refuse; an attribute cache of files (acregmax, 60 s by default) or folders (acdirmax, 60 s)
// longer than 3 s only delays, and noac has none.
std::vector<MountFinding> NfsFindings(std::string_view superOptions);

// What was learned about the mount the data folder lives on.
struct MountReview {
  FolderMount where;
  std::vector<MountFinding> findings;
  std::vector<std::string> notChecked;  // what could not be looked at, and why
  // Whether the settings of this type of file system that matter are known and were looked
  // at (GlusterFS, NFS); false for the others, and for CephFS, whose clients keep their caches
  // coherent among themselves and show no mount option that would let them not.
  bool settingsKnown = false;
};

// Looks at a mount: GlusterFS through `.meta/` at its mount point (the client's command line
// and the translators of its graph), NFS through its options.
MountReview ReviewMount(const MountEntry& mount);
// Finds the mount `folder` lives on and looks at it.
MountReview ReviewFolderMount(const std::string& folder);

// Whether a finding of the review refuses the start.
bool RefusesStart(const MountReview& review);

struct JournalEntry {
  JournalLevel level;
  std::string text;
};
// The journal lines of the review of the mount of data folder `folder`: an error naming every
// setting that refuses the start and what to do, a warning naming the settings that only delay,
// a warning for what could not be checked; or, when none of them, one line saying what the
// folder lives on and what was checked.
std::vector<JournalEntry> MountReviewLines(const std::string& folder, const MountReview& review);
// The settings that refuse the start, comma-separated, for a message in English.
std::string RefusingSettings(const MountReview& review);

}  // namespace orbitrace
