/*
 * Producers on any thread call AddDispRecord or AddWiFiRecord, which filter through Passes, build
 * a time-stamped line and append it through Queue to their channel's vector while holding that
 * channel's named mutex. The writer thread's Execute repeats FlushPass, and each Flush swaps a
 * whole queue out under the same mutex and appends it, converted to CP1251, to the file
 * LogFileName picks at that moment. The channel mutexes come from CreateLogMutexes, so records are
 * only kept once it has run. LogRetention separately deletes split files whose date suffix is
 * older than the storage time.
 */
#include "logging/LogWriter.h"

#include <cstdio>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/TextCodec.h"

namespace orbitrace {

namespace {

// A producer or a flush that cannot take a channel's mutex within this time gives up: the record
// is dropped and counted, or the queue waits for the next pass.
constexpr uint32_t kChannelWaitMs = 1000;
// One hour; ManageLogFiles scans the folder at most this often.
constexpr uint32_t kCleanupPeriodMs = 3600000;

// Relies on the enum's values running 0 to 4 in declared order, matching the slots of channels_.
size_t Index(LogChannel c) {
  return static_cast<size_t>(c);
}

// Lists every channel once, so loops over it reach all five slots.
constexpr LogChannel kFlushOrder[kLogChannelCount] = {LogChannel::DispLog, LogChannel::DeviceLog,
                                                      LogChannel::WiFiLog, LogChannel::RedirectLog,
                                                      LogChannel::YaProbkiLog};

}  // namespace

const char* ChannelName(LogChannel channel) {
  switch (channel) {
    case LogChannel::DispLog:
      return "DispLog";
    case LogChannel::DeviceLog:
      return "DeviceLog";
    case LogChannel::WiFiLog:
      return "WiFiLog";
    case LogChannel::RedirectLog:
      return "RedirectLog";
    case LogChannel::YaProbkiLog:
      return "YaProbkiLog";
  }
  // An out-of-range value gets an empty name; the same holds for the two lookups below.
  return "";
}

const char* ChannelMutexName(LogChannel channel) {
  switch (channel) {
    case LogChannel::DispLog:
      return "OrbitraceServerDispLogMutex";
    case LogChannel::DeviceLog:
      return "OrbitraceServerDeviceLogMutex";
    case LogChannel::WiFiLog:
      return "OrbitraceServerWiFiLogMutex";
    case LogChannel::RedirectLog:
      return "OrbitraceServerRedirectLogMutex";
    case LogChannel::YaProbkiLog:
      return "OrbitraceServerYandexLogMutex";
  }
  return "";
}

const char* LevelName(int level) {
  switch (level) {
    case kLevelDVL:
      return "DVL";
    case kLevelINF:
      return "INF";
    case kLevelERR:
      return "ERR";
    case kLevelALW:
      return "ALW";
    default:
      return "";
  }
}

// Day, month, hour, minute and second are zero-padded to two digits and the year to four.
std::string FormatLogTime(const LocalDateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%02d.%02d.%04d %02d:%02d:%02d]", t.day, t.month, t.year, t.hour,
                t.minute, t.second);
  return buf;
}

// The name is the log folder plus the channel name, e.g. "DispLog.log" when splitting is off. When
// it is on, logSplitTime 2 dates the file by the week's Monday, 3 by the first of the month, and
// any other value by the day itself. For a year ending 31, month 12, day 9 that gives
// "_311209.log" daily and "_311201.log" monthly; LogRetention parses this yymmdd suffix back.
std::string LogFileName(const LogSettings& settings, std::string_view channel,
                        const LocalDateTime& now) {
  std::string name = settings.LogFolder();
  name.append(channel);
  if (settings.enableLogSplit.load() == 0) {
    name.append(".log");
    return name;
  }
  Date d{now.year, now.month, now.day};
  const int32_t split = settings.logSplitTime.load();
  char suffix[32];
  if (split == 2) {
    d = MondayOf(d);
    std::snprintf(suffix, sizeof suffix, "_%02u%02u%02u.log", static_cast<unsigned>(d.year % 100),
                  static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
  } else if (split == 3) {
    std::snprintf(suffix, sizeof suffix, "_%02u%02u01.log", static_cast<unsigned>(d.year % 100),
                  static_cast<unsigned>(d.month));
  } else {
    std::snprintf(suffix, sizeof suffix, "_%02u%02u%02u.log", static_cast<unsigned>(d.year % 100),
                  static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
  }
  name.append(suffix);
  return name;
}

// Turns on all five per-channel switches; writeLog and logLevel are left as the settings hold
// them.
LogWriter::LogWriter(LogSettings& settings, const Clock& clock, uint32_t idleSleepMs,
                     Metrics* metrics)
    : settings_(settings), clock_(clock), idleSleepMs_(idleSleepMs), metrics_(metrics) {
  settings_.writeDeviceLog = true;
  settings_.writeDispatcherLog = true;
  settings_.writeWiFiLog = true;
  settings_.writeRedirectLog = true;
  settings_.writeYandexLog = true;
}

// Stops and joins the thread before channels_ is destroyed, so no flush touches freed queues.
LogWriter::~LogWriter() {
  Terminate();
  WaitFor();
}

// A channel that already has its mutex is skipped, so a second call only retries the failed ones.
// The release store publishes the new mutex, or null after a failure, to the acquire loads in
// Queue and Flush.
std::vector<std::string> LogWriter::CreateLogMutexes(const std::string& ipcPrefix) {
  std::vector<std::string> failed;
  for (LogChannel c : kFlushOrder) {
    Channel& ch = channels_[Index(c)];
    if (ch.owner) continue;
    ch.owner = NamedMutex::Create(ipcPrefix, ChannelMutexName(c));
    if (!ch.owner) failed.push_back(ipcPrefix + ChannelMutexName(c));
    ch.mutex.store(ch.owner.get(), std::memory_order_release);
  }
  return failed;
}

// ALW records pass even with writeLog off. Any other record needs writeLog, its channel's switch,
// and a level at or above logLevel: with logLevel 2, DVL (1) is dropped and INF, ERR and ALW are
// kept.
bool LogWriter::Passes(LogChannel channel, int level) const {
  if (level == kLevelALW) return true;
  if (!settings_.writeLog.load()) return false;
  bool enabled = false;
  switch (channel) {
    case LogChannel::DispLog:
      enabled = settings_.writeDispatcherLog.load();
      break;
    case LogChannel::DeviceLog:
      enabled = settings_.writeDeviceLog.load();
      break;
    case LogChannel::WiFiLog:
      enabled = settings_.writeWiFiLog.load();
      break;
    case LogChannel::RedirectLog:
      enabled = settings_.writeRedirectLog.load();
      break;
    case LogChannel::YaProbkiLog:
      enabled = settings_.writeYandexLog.load();
      break;
  }
  return enabled && level >= settings_.logLevel.load();
}

// A missed mutex drops just this line, counted when metrics were given.
void LogWriter::Queue(LogChannel channel, std::string line) {
  Channel& ch = channels_[Index(channel)];
  NamedLock lock(ch.mutex.load(std::memory_order_acquire), kChannelWaitMs);
  if (!lock) {
    if (metrics_ != nullptr) metrics_->CountLogLineDropped();
    return;
  }
  ch.queue.push_back(std::move(line));
}

// Only at logLevel 1 is the line body prefixed with the producer's thread id, padded to seven
// places; the line reads "[time] [LVL]\t" then the body.
void LogWriter::AddDispRecord(uint32_t threadId, int level, std::string_view text) {
  if (!Passes(LogChannel::DispLog, level)) return;
  std::string body;
  if (settings_.logLevel.load() == 1) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "ИД:%7d\t", static_cast<int32_t>(threadId));
    body = prefix;
  }
  body.append(text);
  std::string line = FormatLogTime(clock_.Now());
  line.append(" [").append(LevelName(level)).append("]\t").append(body);
  Queue(LogChannel::DispLog, std::move(line));
}

// The device serial always appears, padded to seven places, and the thread id only at logLevel 1.
void LogWriter::AddWiFiRecord(uint32_t threadId, uint32_t serial, int level,
                              std::string_view text) {
  if (!Passes(LogChannel::WiFiLog, level)) return;
  char prefix[96];
  if (settings_.logLevel.load() == 1) {
    std::snprintf(prefix, sizeof prefix, "ИД:%7d\tПрибор:%7d\t", static_cast<int32_t>(threadId),
                  static_cast<int32_t>(serial));
  } else {
    std::snprintf(prefix, sizeof prefix, "Прибор:%7d\t", static_cast<int32_t>(serial));
  }
  std::string line = FormatLogTime(clock_.Now());
  line.append(" [").append(LevelName(level)).append("]\t").append(prefix).append(text);
  Queue(LogChannel::WiFiLog, std::move(line));
}

// Returns true once lines were taken from the queue, whether or not the file then accepted them,
// and false when the mutex was not taken or there was nothing to write.
bool LogWriter::Flush(LogChannel channel) {
  Channel& ch = channels_[Index(channel)];
  std::vector<std::string> lines;
  {
    NamedLock lock(ch.mutex.load(std::memory_order_acquire), kChannelWaitMs);
    if (!lock || ch.queue.empty()) return false;
    // Producers find an empty vector after the swap and fill it again.
    lines.swap(ch.queue);
  }
  // File work happens outside the lock, so a slow disk never blocks a producer.
  std::string data;
  for (const std::string& l : lines) {
    data.append(Utf8ToCp1251(l));
    data.append("\r\n");
  }
  File f;
  // The name is computed at flush time, so lines queued before a split boundary and flushed after
  // it land in the new period's file.
  const std::string path = LogFileName(settings_, ChannelName(channel), clock_.Now());
  if (f.Open(path, Access::Write, Share::ReadWrite, Disposition::OpenAlways) && f.SeekEnd() >= 0) {
    f.Write(data);
  }
  return true;
}

bool LogWriter::FlushPass() {
  bool busy = false;
  // Flush is called before the ||, so every channel is flushed even after an earlier one reported
  // work.
  for (LogChannel c : kFlushOrder) busy = Flush(c) || busy;
  return busy;
}

// Sleeps only after a pass in which no channel had lines; after termination, one last pass writes
// what was still queued.
void LogWriter::Execute() {
  while (!Terminated()) {
    if (!FlushPass()) SleepMs(idleSleepMs_);
  }
  FlushPass();
}

// Returns true while splitting is on, even when the hour since the last scan has not yet passed.
bool LogRetention::ManageLogFiles() {
  if (settings_.enableLogSplit.load() == 0) return false;
  const uint32_t now = clock_.TickCount();
  if (TickDiff(lastCleanupTick_, now) <= kCleanupPeriodMs) return true;
  lastCleanupTick_ = now;

  const LocalDateTime local = clock_.Now();
  const double nowOle = ToOleDateTime(local);
  const int32_t storage = settings_.logStorageTime.load();
  const std::string folder = settings_.LogFolder();
  for (const DirEntry& e : ListDirectory(folder)) {
    // Only plain, non-hidden files whose names end in ".log", in any letter case, are considered.
    if (e.isDir || e.name.empty() || e.name[0] == '.') continue;
    if (e.name.size() < 4 ||
        !EqualsNoCase(std::string_view(e.name).substr(e.name.size() - 4), ".log"))
      continue;
    // The six characters after the first underscore are read as yymmdd: "WiFiLog_310109.log" gives
    // year 2031, month 1, day 9. An unsplit file has no underscore and is never deleted here.
    const size_t us = e.name.find('_');
    if (us == std::string::npos) continue;
    const std::string digits = e.name.substr(us + 1, 6);
    unsigned y = 0, m = 0, d = 0;
    if (std::sscanf(digits.c_str(), "%2u%2u%2u", &y, &m, &d) != 3) continue;
    // A month or day of 0 passes this check and is left to IsValidDate.
    if (y > 9999 || m > 12 || d > 31) continue;
    const int year = 2000 + static_cast<int>(y);
    if (!IsValidDate(year, static_cast<int>(m), static_cast<int>(d))) continue;
    const double fileOle = static_cast<double>(
        DaysSinceOleEpoch(Date{year, static_cast<int>(m), static_cast<int>(d)}));
    // The file's date counts from its midnight, and nowOle includes the time of day; with storage
    // 30, a file goes once more than 30 days have passed since its date. Weekly and monthly files
    // are dated by their period's first day.
    if (nowOle - fileOle > static_cast<double>(storage)) DeleteFile(JoinPath(folder, e.name));
  }
  return true;
}

}  // namespace orbitrace
