/*
 * Checks whether a data folder can be shared by several servers, and describes what it found as
 * journal lines. CheckSharingLocks and CheckWriteVisibility test the folder itself with a scratch
 * file that is deleted afterwards. ReviewFolderMount finds the folder's mount. For GlusterFS it
 * turns the client's command line and translator graph into findings, and for NFS it uses the
 * mount options. Each finding either refuses the start or only warns that other servers' writes
 * show up late. MountReviewLines, RefusesStart and RefusingSettings read the resulting
 * MountReview.
 */
#include "service/SharedFolderCheck.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "platform/FileSystem.h"

namespace orbitrace {

namespace {

// A name no other server on the same folder picks at the same moment: `prefix` and a random
// number.
std::string ScratchName(const char* prefix) {
  // The seed is the random_device draw XORed with the steady clock count, and one 64-bit draw
  // becomes 16 hex digits after the prefix.
  std::random_device device;
  std::mt19937_64 random(
      device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // 48 bytes hold a prefix of up to 31 characters, the 16 digits and the terminator; ".lockcheck-"
  // and ".viewcheck-" need 28.
  char name[48];
  std::snprintf(name, sizeof name, "%s%016llx", prefix, static_cast<unsigned long long>(random()));
  return name;
}

// Whether two appends are seen through the other open. The second block ends in the same page
// as the first, so a reader that keeps the page (or the size) it saw after the first is caught.
VisibilityCheckResult AppendAndLook(File& writer, File& reader) {
  // Two blocks are written, 100 then 60 bytes. After each write, the reader must report the whole
  // size and read back every byte from offset 0. The letter at each position depends on the
  // running offset, so the second block is not a copy of the first: its first byte is 'A'+100%26,
  // which is 'W'.
  std::string written;
  for (const size_t length : {100, 60}) {
    std::string block(length, '\0');
    for (size_t i = 0; i < length; ++i) {
      block[i] = static_cast<char>('A' + (written.size() + i * 7) % 26);
    }
    // A failed write says nothing about visibility, so it counts as NotChecked rather than
    // NotSeen.
    if (!writer.Write(block)) {
      return {VisibilityCheck::NotChecked, "запись не удалась: " + writer.LastError().Text()};
    }
    written += block;
    const int64_t size = reader.Size();
    if (size != static_cast<int64_t>(written.size())) {
      return {VisibilityCheck::NotSeen, "второе открытие видит размер " + std::to_string(size) +
                                            " вместо " + std::to_string(written.size())};
    }
    std::string seen(written.size(), '\0');
    if (!reader.ReadAt(0, seen.data(), seen.size()) || seen != written) {
      return {VisibilityCheck::NotSeen, "второе открытие читает не те байты, что записаны"};
    }
  }
  return {VisibilityCheck::Seen, ""};
}

// Empty pieces are dropped, and the views point into `text`. For example, "a,,b," gives {"a","b"}.
// The loop runs while pos <= size so that the piece after the last separator is taken.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Runs of spaces, tabs, CRs and newlines separate words; leading and trailing whitespace yields no
// empty word.
std::vector<std::string_view> SplitOnWhitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (pos < text.size()) {
    while (pos < text.size() && space(text[pos])) ++pos;
    const size_t start = pos;
    while (pos < text.size() && !space(text[pos])) ++pos;
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Trailing newlines, CRs and spaces are removed, but only spaces at the front, as in the contents
// of a translator's type file.
std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// The value of the string member "Cmdlinestr" of the JSON text, escapes decoded; false when
// there is none.
bool CommandLineOf(std::string_view json, std::string& out) {
  const size_t key = json.find("\"Cmdlinestr\"");
  if (key == std::string_view::npos) return false;
  // 12 is the length of the quoted key, quotes included.
  size_t pos = key + 12;
  while (pos < json.size() && (json[pos] == ' ' || json[pos] == '\t' || json[pos] == '\n')) ++pos;
  if (pos >= json.size() || json[pos] != ':') return false;
  ++pos;
  while (pos < json.size() && (json[pos] == ' ' || json[pos] == '\t' || json[pos] == '\n')) ++pos;
  if (pos >= json.size() || json[pos] != '"') return false;
  out.clear();
  for (++pos; pos < json.size(); ++pos) {
    const char c = json[pos];
    if (c == '"') return true;
    if (c != '\\' || pos + 1 == json.size()) {
      out.push_back(c);
      continue;
    }
    const char escaped = json[++pos];
    out.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped);
  }
  return false;  // the string never ended
}

// GlusterFS's words for true.
bool GlusterTrue(std::string_view value) {
  // Empty counts as true because GlusterCommandLineFindings stores a flag given without a value as
  // "".
  const std::string lower = ToLowerAscii(value);
  return lower.empty() || lower == "on" || lower == "yes" || lower == "true" || lower == "enable" ||
         lower == "1";
}

constexpr char kGlusterTimeoutsRemedy[] =
    "смонтируйте том с attribute-timeout=0,entry-timeout=0,negative-timeout=0";

// The caching translators: their type, the end of their default name, the volume option.
struct CachingTranslator {
  const char* type;
  const char* nameEnd;
  const char* option;
};
// Each type is matched when its type file was read, otherwise the name ending is used. md-cache is
// switched off through performance.stat-prefetch, not an option of its own name.
constexpr CachingTranslator kCachingTranslators[] = {
    {"performance/write-behind", "-write-behind", "performance.write-behind"},
    {"performance/quick-read", "-quick-read", "performance.quick-read"},
    {"performance/open-behind", "-open-behind", "performance.open-behind"},
    {"performance/md-cache", "-md-cache", "performance.stat-prefetch"},
    {"performance/io-cache", "-io-cache", "performance.io-cache"},
    {"performance/read-ahead", "-read-ahead", "performance.read-ahead"},
    {"performance/readdir-ahead", "-readdir-ahead", "performance.readdir-ahead"},
    {"performance/nl-cache", "-nl-cache", "performance.nl-cache"},
};

// `name` without a trailing "-<digits>" (the copies parallel-readdir makes are numbered).
std::string_view WithoutNumber(std::string_view name, bool& numbered) {
  // For example, "gv0-readdir-ahead-3" gives "gv0-readdir-ahead" with numbered set. "gv0-md-cache"
  // and "gv0-" stay unchanged, because the part after the last dash must be one or more digits.
  const size_t dash = name.rfind('-');
  numbered = dash != std::string_view::npos && dash + 1 < name.size() &&
             std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(),
                         [](char c) { return c >= '0' && c <= '9'; });
  return numbered ? name.substr(0, dash) : name;
}

bool IsGluster(const MountEntry& mount) {
  return mount.fsType == "fuse.glusterfs";
}
bool IsNfs(const MountEntry& mount) {
  return mount.fsType == "nfs" || mount.fsType == "nfs4";
}
bool IsCeph(const MountEntry& mount) {
  return mount.fsType == "ceph" || mount.fsType == "fuse.ceph" || mount.fsType == "fuse.ceph-fuse";
}

void ReviewGluster(const MountEntry& mount, MountReview& review) {
  // Everything is read from the client's .meta folder under the mount point. The command line is
  // capped at 1 MiB and each type file at 4096 bytes.
  const std::string meta = JoinPath(mount.mountPoint, ".meta");
  std::string cmdline;
  if (const OsError error = ReadWholeFile(JoinPath(meta, "cmdline"), cmdline, 1 << 20);
      !error.ok()) {
    review.notChecked.push_back(
        "командную строку клиента GlusterFS (.meta/cmdline) не прочитать: " + error.Text());
  } else if (!GlusterCommandLineFindings(cmdline, review.findings)) {
    review.notChecked.push_back("в .meta/cmdline нет командной строки клиента GlusterFS");
  }
  const std::string graph = JoinPath(JoinPath(meta, "graphs"), "active");
  std::vector<GlusterTranslator> translators;
  for (const DirEntry& entry : ListDirectory(graph)) {
    if (!entry.isDir || entry.isSymlink) continue;  // "top" leads to a translator listed anyway
    std::string type;
    // A failed read leaves the type empty, and GlusterTranslatorFindings then matches the
    // translator by its name instead.
    ReadWholeFile(JoinPath(JoinPath(graph, entry.name), "type"), type, 4096);
    translators.push_back({entry.name, Trimmed(type)});
  }
  // A client's graph always has translators: none means the folder could not be read.
  if (translators.empty()) {
    review.notChecked.push_back("трансляторы клиента GlusterFS (.meta/graphs/active) не прочитать");
    return;
  }
  const std::vector<MountFinding> cached =
      GlusterTranslatorFindings(translators, GlusterVolumeName(mount.source));
  review.findings.insert(review.findings.end(), cached.begin(), cached.end());
}

// Empty unless the mount was found, so lines about an unresolved folder name only the folder.
std::string Describe(const MountReview& review) {
  if (review.where.lookup != MountLookup::Found) return "";
  const MountEntry& m = review.where.mount;
  return " (" + m.fsType + " " + m.source + " на " + m.mountPoint + ")";
}

// The settings of the findings that do (`refusing`) or do not refuse, comma-separated, and
// their remedies, each once, separated by "; ".
void Collect(const MountReview& review, bool refusing, std::string& settings,
             std::string& remedies) {
  // Every matching setting is listed, duplicates too, but each remedy only once. Both strings are
  // appended to, so the caller clears them between calls.
  std::vector<std::string> seen;
  for (const MountFinding& f : review.findings) {
    if (f.refuses != refusing) continue;
    if (!settings.empty()) settings += ", ";
    settings += f.setting;
    if (f.byDefault) settings += " (по умолчанию)";
    if (std::find(seen.begin(), seen.end(), f.remedy) != seen.end()) continue;
    seen.push_back(f.remedy);
    if (!remedies.empty()) remedies += "; ";
    remedies += f.remedy;
  }
}

}  // namespace

// An empty folder name gives NoFolder without touching the disk. CreateNew never reuses a file
// that is already there.
LockCheckResult CheckSharingLocks(const std::string& folder) {
  if (folder.empty()) return {LockCheck::NoFolder, ""};
  const std::string path = JoinPath(folder, ScratchName(".lockcheck-"));
  // Made without a lock first, so that a failure of the locked open below can only be the lock.
  {
    File make;
    if (!make.Open(path, Access::Write, Share::ReadWrite, Disposition::CreateNew)) {
      return {LockCheck::NotChecked, make.LastError().Text()};
    }
  }
  LockCheckResult out;
  {
    // The holder asks for no sharing. If even that open fails, locks cannot be taken at all.
    File holder;
    if (!holder.Open(path, Access::Write, Share::None, Disposition::OpenExisting)) {
      out = {LockCheck::NoLocks, "блокировку нельзя взять: " + holder.LastError().Text()};
    } else {
      File second;
      // The second open must fail, and specifically with a sharing conflict, for the result to be
      // Works. If it succeeds, or fails for another reason, the result is NoLocks.
      if (second.Open(path, Access::Read, Share::Read, Disposition::OpenExisting)) {
        out = {LockCheck::NoLocks, "блокировка не удерживает второе открытие"};
      } else if (!second.LastError().IsSharingConflict()) {
        out = {LockCheck::NoLocks,
               "второе открытие не удалось иначе: " + second.LastError().Text()};
      } else {
        out = {LockCheck::Works, ""};
      }
    }
  }
  // Both File objects have gone out of scope before the scratch file is deleted; the deletion's
  // result is not looked at.
  DeleteFile(path);
  return out;
}

VisibilityCheckResult CheckWriteVisibility(const std::string& folder) {
  const std::string path = JoinPath(folder, ScratchName(".viewcheck-"));
  VisibilityCheckResult out;
  {
    File writer;
    // Writer and reader both share ReadWrite, so the second open can succeed while the first is
    // held. A result of NotSeen therefore points at caching, not at locking.
    if (!writer.Open(path, Access::Write, Share::ReadWrite, Disposition::CreateNew)) {
      return {VisibilityCheck::NotChecked, writer.LastError().Text()};
    }
    File reader;
    if (!reader.Open(path, Access::Read, Share::ReadWrite, Disposition::OpenExisting)) {
      out = {VisibilityCheck::NotChecked,
             "второе открытие не удалось: " + reader.LastError().Text()};
    } else {
      out = AppendAndLook(writer, reader);
    }
  }
  DeleteFile(path);
  return out;
}

// Returns false only when the JSON has no command line. Otherwise it appends findings, all of them
// refusing, and returns true. Words not starting with "--" are skipped, except a timeout's value
// given as the next word.
bool GlusterCommandLineFindings(std::string_view cmdlineJson, std::vector<MountFinding>& out) {
  std::string cmdline;
  if (!CommandLineOf(cmdlineJson, cmdline)) return false;
  // Option name to value ("" for a flag given without one); a later one overrides.
  std::map<std::string, std::string, std::less<>> given;
  const std::vector<std::string_view> words = SplitOnWhitespace(cmdline);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].substr(0, 2) != "--") continue;
    const std::string_view body = words[i].substr(2);
    const size_t eq = body.find('=');
    if (eq != std::string_view::npos) {
      given[std::string(body.substr(0, eq))] = std::string(body.substr(eq + 1));
    } else if (EndsWith(body, "-timeout") && i + 1 < words.size() &&
               words[i + 1].substr(0, 2) != "--") {
      given[std::string(body)] = std::string(words[++i]);  // "--entry-timeout 0"
    } else {
      given[std::string(body)] = "";
    }
  }
  struct Timeout {
    const char* name;
    const char* byDefault;  // the client's default, in seconds
  };
  // An absent timeout takes the client's default and is marked byDefault. The value must parse
  // whole to zero, so "0.0" passes while "0s" or the default "1" give a finding such as
  // "entry-timeout=1".
  for (const Timeout& t : {Timeout{"attribute-timeout", "1"}, Timeout{"entry-timeout", "1"},
                           Timeout{"negative-timeout", "0"}}) {
    const auto it = given.find(t.name);
    const std::string value = it != given.end() ? it->second : t.byDefault;
    double seconds = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error == std::errc() && end == value.data() + value.size() && seconds == 0) continue;
    out.push_back(
        {true, std::string(t.name) + "=" + value, it == given.end(), kGlusterTimeoutsRemedy});
  }
  // A caching flag refuses when it is given bare or with a true word. For example,
  // "--fopen-keep-cache=off" gives nothing.
  for (const char* flag : {"kernel-writeback-cache", "fopen-keep-cache"}) {
    const auto it = given.find(flag);
    if (it == given.end() || !GlusterTrue(it->second)) continue;
    out.push_back({true, flag, false, std::string("смонтируйте без ") + flag});
  }
  return true;
}

// The same option is never listed twice, so numbered copies of one translator give a single
// finding. For example, gv0-readdir-ahead-0 and gv0-readdir-ahead-1 give one
// "performance.parallel-readdir" finding, with the remedy "gluster volume set gv0
// performance.parallel-readdir off".
std::vector<MountFinding> GlusterTranslatorFindings(
    const std::vector<GlusterTranslator>& translators, std::string_view volume) {
  // In the order of the table, whatever order the folder was listed in.
  std::vector<MountFinding> out;
  for (const CachingTranslator& c : kCachingTranslators) {
    for (const GlusterTranslator& t : translators) {
      bool numbered = false;
      const std::string_view name = WithoutNumber(t.name, numbered);
      if (t.type.empty() ? !EndsWith(name, c.nameEnd) : t.type != c.type) continue;
      // parallel-readdir loads numbered readdir-ahead translators, one per part of the volume.
      const std::string option =
          numbered && EndsWith(name, "-readdir-ahead") ? "performance.parallel-readdir" : c.option;
      const bool listed = std::any_of(out.begin(), out.end(),
                                      [&](const MountFinding& f) { return f.setting == option; });
      if (listed) continue;
      out.push_back({true, option, false,
                     "gluster volume set " + std::string(volume) + " " + option + " off"});
    }
  }
  return out;
}

// The volume is the first path component after the last colon, leading slashes skipped. For
// example, "srv:/gv0/sub" and "srv:gv0" both give "gv0", and a source without a colon is read as a
// path.
std::string GlusterVolumeName(std::string_view source) {
  const size_t colon = source.rfind(':');
  std::string_view path = colon == std::string_view::npos ? source : source.substr(colon + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

// nolock, a local_lock of posix or all, and nocto refuse the start. With noac there is no
// attribute cache, so no delay is reported. Otherwise each of acregmax and acdirmax above 3
// seconds gives a warning. For example, "rw,acregmax=2" warns only about the assumed acdirmax=60,
// marked byDefault.
std::vector<MountFinding> NfsFindings(std::string_view superOptions) {
  std::vector<MountFinding> out;
  // The kernel lists the attribute cache times only when they are not the default.
  std::string regMax = "60";
  std::string dirMax = "60";
  bool regGiven = false;
  bool dirGiven = false;
  bool noCache = false;
  for (const std::string_view option : Split(superOptions, ',')) {
    if (option == "nolock") {
      out.push_back({true, "nolock", false, "смонтируйте без nolock"});
    } else if (option == "local_lock=posix" || option == "local_lock=all") {
      out.push_back({true, std::string(option), false, "смонтируйте с local_lock=none"});
    } else if (option == "nocto") {
      out.push_back({true, "nocto", false, "смонтируйте без nocto"});
    } else if (option == "noac") {
      noCache = true;
    } else if (option.substr(0, 9) == "acregmax=") {
      regMax = option.substr(9);
      regGiven = true;
    } else if (option.substr(0, 9) == "acdirmax=") {
      dirMax = option.substr(9);
      dirGiven = true;
    }
  }
  if (noCache) return out;
  const auto longerThanThree = [](const std::string& seconds) {
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
    // A value that does not parse whole as an unsigned number is treated as longer than three
    // seconds.
    return error != std::errc() || end != seconds.data() + seconds.size() || value > 3;
  };
  constexpr char kRemedy[] = "чтобы сразу, смонтируйте с actimeo=3 или меньше";
  if (longerThanThree(regMax)) out.push_back({false, "acregmax=" + regMax, !regGiven, kRemedy});
  if (longerThanThree(dirMax)) out.push_back({false, "acdirmax=" + dirMax, !dirGiven, kRemedy});
  return out;
}

MountReview ReviewMount(const MountEntry& mount) {
  MountReview review;
  review.where.lookup = MountLookup::Found;
  review.where.mount = mount;
  // Only GlusterFS and NFS mounts get settingsKnown; any other type leaves no findings and no
  // notChecked items.
  if (IsGluster(mount)) {
    review.settingsKnown = true;
    ReviewGluster(mount, review);
  } else if (IsNfs(mount)) {
    review.settingsKnown = true;
    review.findings = NfsFindings(mount.superOptions);
  }
  return review;
}

MountReview ReviewFolderMount(const std::string& folder) {
  const FolderMount where = FindFolderMount(folder);
  MountReview review;
  switch (where.lookup) {
    case MountLookup::Found:
      review = ReviewMount(where.mount);
      break;
    // With no mount list there is nothing to report here, and MountReviewLines then writes its
    // line saying the settings are not checked on this system.
    case MountLookup::NoMountList:
      break;
    case MountLookup::PathUnresolved:
      review.notChecked.push_back("путь папки не разрешить: " + where.error.Text());
      break;
    case MountLookup::ListUnreadable:
      review.notChecked.push_back("список смонтированных файловых систем не прочитать: " +
                                  where.error.Text());
      break;
    case MountLookup::NotListed:
      review.notChecked.push_back("среди смонтированных файловых систем нет той, где лежит " +
                                  where.realPath);
      break;
  }
  // The whole lookup result replaces the one ReviewMount set, so an error text or a resolved path
  // is kept too.
  review.where = where;
  return review;
}

bool RefusesStart(const MountReview& review) {
  return std::any_of(review.findings.begin(), review.findings.end(),
                     [](const MountFinding& f) { return f.refuses; });
}

// Refusing findings give one Error line, delayed-write findings one Warning, and unchecked items
// one more Warning. The Info line below is written only when none of these applies, and which one
// depends on whether the mount was found and of what type.
std::vector<JournalEntry> MountReviewLines(const std::string& folder, const MountReview& review) {
  std::vector<JournalEntry> lines;
  const std::string head = "Файловая система папки данных " + folder + Describe(review);
  std::string settings;
  std::string remedies;
  Collect(review, true, settings, remedies);
  if (!settings.empty()) {
    lines.push_back({JournalLevel::Error,
                     head + " небезопасна для нескольких серверов: " + settings +
                         ". Служба не запущена: записи могли бы теряться, а два сервера писать в "
                         "один файл. Исправьте: " +
                         remedies});
  }
  settings.clear();
  remedies.clear();
  Collect(review, false, settings, remedies);
  if (!settings.empty()) {
    lines.push_back({JournalLevel::Warning,
                     head + " показывает записи других серверов с опозданием: " + settings +
                         ". Диспетчеры увидят новые записи "
                         "позже; " +
                         remedies});
  }
  if (!review.notChecked.empty()) {
    std::string why;
    for (const std::string& item : review.notChecked) why += (why.empty() ? "" : "; ") + item;
    lines.push_back({JournalLevel::Warning, "Настройки файловой системы папки данных " + folder +
                                                Describe(review) +
                                                " для нескольких серверов не проверены: " + why});
  }
  if (!lines.empty()) return lines;
  if (review.where.lookup != MountLookup::Found) {
    lines.push_back({JournalLevel::Info, head + ": на этой системе её настройки не проверяются"});
  } else if (review.settingsKnown) {
    lines.push_back({JournalLevel::Info, head + ": настройки для нескольких серверов проверены"});
  } else if (IsCeph(review.where.mount)) {
    lines.push_back({JournalLevel::Info, head + ": CephFS согласует кэши клиентов сама, по "
                                                "настройкам монтирования проверять нечего"});
  } else {
    lines.push_back(
        {JournalLevel::Info, head + ": настройки этого типа файловой системы не проверяются"});
  }
  return lines;
}

// Unlike Collect, this adds no default marks and no remedies, and a setting found twice appears
// twice.
std::string RefusingSettings(const MountReview& review) {
  std::string settings;
  for (const MountFinding& f : review.findings) {
    if (!f.refuses) continue;
    if (!settings.empty()) settings += ", ";
    settings += f.setting;
  }
  return settings;
}

}  // namespace orbitrace
