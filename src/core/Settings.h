// The configuration file OrbitraceServer.ini: its defaults, the start-up read of every key, the
// re-read of the logging keys, and the folder paths derived from the program folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/LogSettings.h"
#include "core/PasswordGuard.h"
#include "core/ProxySources.h"
#include "platform/IniFile.h"

namespace orbitrace {

inline constexpr char kConfigFileName[] = "OrbitraceServer.ini";
inline constexpr char kDefaultMetricsAddress[] = "127.0.0.1";
inline constexpr int32_t kMaxRescanSeconds = 86400;

// Process-wide paths and settings. Paths are fixed by the service start; of the settings only
// the logging keys (in `log`) and TimeZone change later, through a reload on the main thread.
// Those are atomics; everything else is written before any connection thread exists and only
// read afterwards.
struct Settings {
  // Paths. Folders that other code appends names to end in the path separator.
  std::string ProgramDir;  // no trailing slash
  std::string ConfigFile;
  std::string DataFolder;  // no trailing slash once the start-up read is done
  std::string DBFDir;
  std::string RedirectDir;
  std::string PasswordsDir;
  std::string LogDir;
  std::string JournalFile;

  // COMMON
  int32_t DispatcherPort = 0;
  int32_t WiFiPort = 0;
  std::atomic<int32_t> TimeZone{0};
  // The metrics endpoint: HTTP on MetricsAddress and the low 16 bits of MetricsPort; 0 is off.
  int32_t MetricsPort = 0;
  std::string MetricsAddress = kDefaultMetricsAddress;
  // Uploads are acknowledged only once their bytes are on the disk, not merely handed to the
  // system's cache.
  bool SyncWrites = false;
  // Seconds between looks at the operator folders by listing them, besides the change
  // notifications (which do not see changes made on another machine of a network file system);
  // 0 is off.
  uint32_t RescanSeconds = 0;
  // Every connection on the WiFi and dispatcher ports comes through a TCP load balancer: it
  // starts with a PROXY protocol header and comes from an address in ProxyFrom (a
  // comma-separated list of IPv4 addresses and CIDR blocks; empty reads as the default).
  bool ProxyProtocol = false;
  std::string ProxyFrom = kDefaultProxyFrom;
  ProxySources proxySources = ProxySources::Parse(kDefaultProxyFrom);
  // The entries of ProxyFrom that could not be read (and are left out).
  std::vector<std::string> proxyFromRejected;
  // The penalties of password guessing (keys Penalties, PenaltyTrusted, PenaltySourceFailures,
  // PenaltyDeviceFailures, PenaltyWindowSeconds, PenaltyMaxDelaySeconds, PenaltyConnections,
  // UnauthenticatedConnections), and the PenaltyTrusted entries that could not be read.
  GuardSettings guard;
  std::vector<std::string> penaltyTrustedRejected;

  // LOG
  LogSettings log;

  // True once the start-up read completed without error.
  bool SettingsLoaded = false;

  // Derives every program-folder path from `programDir` (trailing slashes removed).
  void DerivePaths(const std::string& programDir);
  uint16_t DispatcherTcpPort() const { return static_cast<uint16_t>(DispatcherPort & 0xFFFF); }
  uint16_t WiFiTcpPort() const { return static_cast<uint16_t>(WiFiPort & 0xFFFF); }
  uint16_t MetricsTcpPort() const { return static_cast<uint16_t>(MetricsPort & 0xFFFF); }
};

// Brings an open configuration file up to date: adds the missing default keys and removes the
// obsolete ones. Raises IniWriteError when a default cannot be written. Changes nothing in
// memory.
void WriteIniDefaults(IniFile& ini, const std::string& programDir);

// The data folder of a fresh configuration: "Data" in the program folder.
std::string DefaultDataFolder(const std::string& programDir);

// The data folder a DataFolder value names: written as NormalizeFolderPath writes it, a relative
// value taken below the program folder. Empty stays empty (no device folder at all).
std::string ResolveDataFolder(const std::string& programDir, const std::string& value);

// Hook that moves legacy single-server redirect keys into the per-server layout. It is called
// with the open configuration file only when section REDIRECT holds RedirectServer or
// RedirectEnable; the six legacy keys are deleted afterwards whatever it did.
using RedirectMigration = std::function<void(IniFile&)>;

// The start-up read. Brings the file up to date, then reads every key. When the file cannot be
// brought up to date (read-only, unreadable, a folder in its place), the keys that could be
// read are still used and the others take the values the defaults would have written (ports
// 2226 and 2224, DataFolder <program folder>/Data); SettingsLoaded then stays false and no
// legacy redirect keys are moved. Returns SettingsLoaded. The file's EnableBilling key is
// not read: billing is not part of this server.
bool ReadStartupSettings(Settings& settings, const RedirectMigration& migrate);

// Reads the logging keys (and TimeZone) with the reload fallbacks after bringing the file up to
// date. Raises IniWriteError when the file cannot be brought up to date; then nothing is read.
// Writes nothing but `settings.log` and `settings.TimeZone` (atomics), so it may run while
// connection threads read the settings: DataFolder and the ports keep their start-up values
// whatever the file says now.
void ReadLogSettings(Settings& settings);

}  // namespace orbitrace
