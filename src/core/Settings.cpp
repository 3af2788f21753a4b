#include "core/Settings.h"

#include <algorithm>

#include "platform/FileSystem.h"

namespace orbitrace {

namespace {

constexpr char kCommon[] = "COMMON";
constexpr char kLog[] = "LOG";
constexpr char kRedirect[] = "REDIRECT";

constexpr const char* kLegacyRedirectKeys[] = {"RedirectEnable", "RedirectServer", "RedirectPort",
                                               "RedirectPeriod", "RedirectFormat", "RedirectAll"};

void WriteIfMissing(IniFile& ini, const char* section, const char* key, int32_t value) {
  if (!ini.ValueExists(section, key)) ini.WriteInteger(section, key, value);
}

// A count or a time of the penalties: negative values read as 0, and nothing beyond `max`.
uint32_t ReadBounded(const IniFile& ini, const char* key, uint32_t fallback, uint32_t max) {
  return static_cast<uint32_t>(std::clamp<int64_t>(
      ini.ReadInteger(kCommon, key, static_cast<int32_t>(fallback)), 0, static_cast<int64_t>(max)));
}

void ReadGuardSettings(const IniFile& ini, Settings& s) {
  GuardSettings g;
  g.on = ini.ReadBool(kCommon, "Penalties", true);
  s.penaltyTrustedRejected.clear();
  g.trusted = AddressBlocks::Parse(ini.ReadString(kCommon, "PenaltyTrusted", ""),
                                   &s.penaltyTrustedRejected);
  constexpr uint32_t kMaxCount = 1000000;
  constexpr uint32_t kMaxSeconds = 7 * 86400;
  g.sourceFailures =
      std::max<uint32_t>(1, ReadBounded(ini, "PenaltySourceFailures", g.sourceFailures, kMaxCount));
  g.deviceFailures =
      std::max<uint32_t>(1, ReadBounded(ini, "PenaltyDeviceFailures", g.deviceFailures, kMaxCount));
  g.windowMs = 1000 * std::max<uint32_t>(1, ReadBounded(ini, "PenaltyWindowSeconds",
                                                        g.windowMs / 1000, kMaxSeconds));
  g.maxDelayMs = 1000 * std::max<uint32_t>(1, ReadBounded(ini, "PenaltyMaxDelaySeconds",
                                                          g.maxDelayMs / 1000, 3600));
  g.penaltyConnections = ReadBounded(ini, "PenaltyConnections", g.penaltyConnections, kMaxCount);
  g.unauthenticatedConnections =
      ReadBounded(ini, "UnauthenticatedConnections", g.unauthenticatedConnections, kMaxCount);
  s.guard = std::move(g);
}

}  // namespace

void Settings::DerivePaths(const std::string& programDir) {
  ProgramDir = NormalizeFolderPath(programDir);
  // A lone separator: the paths below then start at the root.
  if (ProgramDir.size() == 1 && IsPathDelimiter(ProgramDir[0])) ProgramDir.clear();
  const auto below = [this](const char* name) { return JoinPath(ProgramDir, name); };
  ConfigFile = below(kConfigFileName);
  DBFDir = WithTrailingDelim(below("DBF"));
  RedirectDir = WithTrailingDelim(below("Redirect"));
  PasswordsDir = WithTrailingDelim(below("Passwords"));
  LogDir = WithTrailingDelim(below("Logs"));
  JournalFile = LogDir + "Orbitraceserver.log";
  log.SetLogFolder(LogDir);
}

std::string DefaultDataFolder(const std::string& programDir) {
  return JoinPath(programDir, "Data");
}

void WriteIniDefaults(IniFile& ini, const std::string& programDir) {
  if (!ini.ValueExists(kCommon, "DataFolder")) {
    ini.WriteString(kCommon, "DataFolder", DefaultDataFolder(programDir));
  }
  if (ini.ValueExists(kCommon, "WriteDebug")) ini.DeleteKey(kCommon, "WriteDebug");
  if (ini.ValueExists(kCommon, "WriteLog")) ini.DeleteKey(kCommon, "WriteLog");
  WriteIfMissing(ini, kCommon, "DispatcherPort", 2226);
  WriteIfMissing(ini, kCommon, "WiFiPort", 2224);
  WriteIfMissing(ini, kLog, "WriteLog", 1);
  WriteIfMissing(ini, kLog, "LogLevel", 3);
  WriteIfMissing(ini, kLog, "EnableLogSplit", 1);
  WriteIfMissing(ini, kLog, "LogSplitTime", 1);
  WriteIfMissing(ini, kLog, "LogStorageTime", 30);
  WriteIfMissing(ini, kLog, "WriteDispatcherLog", 1);
  WriteIfMissing(ini, kLog, "WriteWiFiLog", 1);
  WriteIfMissing(ini, kCommon, "TimeZone", 0);
  // There is no legacy registry key on this platform.
}

std::string ResolveDataFolder(const std::string& programDir, const std::string& value) {
  std::string folder = NormalizeFolderPath(value);
  // A relative folder lies in the program folder, whatever the working directory is (it is
  // "/" under systemd).
  if (!folder.empty() && !IsAbsolutePath(folder)) folder = JoinPath(programDir, folder);
  return folder;
}

bool ReadStartupSettings(Settings& s, const RedirectMigration& migrate) {
  IniFile ini(s.ConfigFile);
  bool upToDate = false;
  try {
    WriteIniDefaults(ini, s.ProgramDir);
    upToDate = true;
  } catch (const std::exception&) {
    // Read-only file, folder in its place, unreadable file: every key is still read below, and
    // a key that is missing reads as the value the defaults would have written.
  }
  try {
    // Keys whose start-up fallback differs from the value the defaults write: a missing one
    // (the file could not be brought up to date) takes the written value, a value that is not
    // a number the fallback.
    const auto logKey = [&](const char* key, int32_t written) {
      return ini.ValueExists(kLog, key) ? ini.ReadInteger(kLog, key, 0) : written;
    };
    s.DataFolder = ini.ReadString(kCommon, "DataFolder", DefaultDataFolder(s.ProgramDir));
    s.DispatcherPort = ini.ReadInteger(kCommon, "DispatcherPort", 2226);
    s.WiFiPort = ini.ReadInteger(kCommon, "WiFiPort", 2224);
    s.log.writeLog = ini.ReadBool(kLog, "WriteLog", true);
    s.log.logLevel = ini.ReadInteger(kLog, "LogLevel", 3);
    s.log.enableLogSplit = logKey("EnableLogSplit", 1);
    s.log.logSplitTime = logKey("LogSplitTime", 1);
    s.log.logStorageTime = logKey("LogStorageTime", 30);
    s.log.writeDeviceLog = ini.ReadBool(kLog, "WriteDeviceLog", true);
    s.log.writeDispatcherLog = ini.ReadBool(kLog, "WriteDispatcherLog", true);
    s.log.writeWiFiLog = ini.ReadBool(kLog, "WriteWiFiLog", true);
    s.log.writeRedirectLog = ini.ReadBool(kLog, "WriteRedirectLog", true);
    s.log.writeYandexLog = ini.ReadBool(kLog, "WriteYandexLog", true);
    s.TimeZone = ini.ReadInteger(kCommon, "TimeZone", 0);
    s.MetricsPort = ini.ReadInteger(kCommon, "MetricsPort", 0);
    s.MetricsAddress = ini.ReadString(kCommon, "MetricsAddress", kDefaultMetricsAddress);
    if (s.MetricsAddress.empty()) s.MetricsAddress = kDefaultMetricsAddress;
    s.SyncWrites = ini.ReadBool(kCommon, "SyncWrites", false);
    // Negative values are off; a day is the longest interval.
    s.RescanSeconds = static_cast<uint32_t>(
        std::clamp<int32_t>(ini.ReadInteger(kCommon, "RescanSeconds", 0), 0, kMaxRescanSeconds));
    s.ProxyProtocol = ini.ReadBool(kCommon, "ProxyProtocol", false);
    s.ProxyFrom = ini.ReadString(kCommon, "ProxyFrom", kDefaultProxyFrom);
    if (s.ProxyFrom.empty()) s.ProxyFrom = kDefaultProxyFrom;
    s.proxyFromRejected.clear();
    s.proxySources = ProxySources::Parse(s.ProxyFrom, &s.proxyFromRejected);
    ReadGuardSettings(ini, s);

    if (upToDate && (ini.ValueExists(kRedirect, "RedirectServer") ||
                     ini.ValueExists(kRedirect, "RedirectEnable"))) {
      if (migrate) migrate(ini);
      for (const char* key : kLegacyRedirectKeys) ini.DeleteKey(kRedirect, key);
    }
    s.SettingsLoaded = upToDate;
  } catch (const std::exception&) {
    // Out of memory: the keys not yet read keep their values; SettingsLoaded stays false.
  }
  s.DataFolder = ResolveDataFolder(s.ProgramDir, s.DataFolder);
  return s.SettingsLoaded;
}

void ReadLogSettings(Settings& s) {
  IniFile ini(s.ConfigFile);
  WriteIniDefaults(ini, s.ProgramDir);
  s.TimeZone = ini.ReadInteger(kCommon, "TimeZone", 0);
  s.log.writeLog = ini.ReadBool(kLog, "WriteLog", true);
  s.log.logLevel = ini.ReadInteger(kLog, "LogLevel", 3);
  s.log.enableLogSplit = ini.ReadInteger(kLog, "EnableLogSplit", 1);
  s.log.logSplitTime = ini.ReadInteger(kLog, "LogSplitTime", 1);
  s.log.logStorageTime = ini.ReadInteger(kLog, "LogStorageTime", 30);
  s.log.writeDeviceLog = ini.ReadBool(kLog, "WriteDeviceLog", true);
  s.log.writeDispatcherLog = ini.ReadBool(kLog, "WriteDispatcherLog", true);
  s.log.writeWiFiLog = ini.ReadBool(kLog, "WriteWiFiLog", true);
  s.log.writeRedirectLog = ini.ReadBool(kLog, "WriteRedirectLog", true);
  s.log.writeYandexLog = ini.ReadBool(kLog, "WriteYandexLog", true);
}

}  // namespace orbitrace
