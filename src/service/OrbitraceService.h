// The service module (also called Main): owner of every process-wide object (settings, log writer,
// journal, named mutexes, timers) and the handlers the host calls through the service's life.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ConnContext.h"
#include "core/Metrics.h"
#include "core/RescanRequests.h"
#include "core/Settings.h"
#include "logging/ConsoleEcho.h"
#include "logging/Journal.h"
#include "logging/LogWriter.h"
#include "platform/Clock.h"
#include "platform/HttpServer.h"
#include "platform/MainLoop.h"
#include "platform/NamedMutex.h"
#include "registry/DevReplace.h"
#include "registry/DeviceList.h"
#include "registry/DeviceRegistry.h"
#include "registry/DirMonitor.h"
#include "registry/DispPasswords.h"
#include "registry/RedirectSettings.h"
#include "service/SharedFolderCheck.h"

namespace orbitrace {

class Thread;
class ListenerThread;
class ControlChannel;

// Module names in the journal lines of the listeners.
inline constexpr char kDispModuleName[] = "Диспетчерский модуль";
inline constexpr char kWiFiModuleName[] = "Модуль WiFi";

// Journal line of a start whose configuration could not be brought up to date or read.
inline constexpr char kSettingsNotLoadedLine[] =
    "Не удалось записать или прочитать файл настроек OrbitraceServer.ini: приём данных WiFi "
    "отключён до следующего запуска";

// Exit status of a start the server refuses on purpose, which a restart would only refuse again:
// a data folder that keeps no file locks, a shared data folder mounted so that servers could
// lose each other's writes, or no port that could be bound. It is sysexits' EX_CONFIG, which
// systemd shows as "78/CONFIG"; the unit does not restart the service after it.
inline constexpr int kExitStartRefused = 78;

inline constexpr char kServiceName[] = "OrbitraceService";
inline constexpr char kDisplayName[] = "Orbitrace Сервер";
inline constexpr char kServiceDescription[] =
    "Обеспечивет приём данных от бортовых контроллеров  «Orbitrace-GSM», "
    "«Orbitrace-ГЛОНАСС-GSM» и «Orbitrace-WiFi», сохранение данных и их передачу в "
    "диспетчерскую часть системы – программу «Orbitrace».";

// The seven named mutexes the service start creates, in creation order.
enum class ServiceMutex {
  BaseLog,
  GSMEntList,
  GSMEntUpdate,
  BillEntList,
  ReplEntList,
  RedirEntList,
  DispEntList,
};
constexpr size_t kServiceMutexCount = 7;
const char* ServiceMutexName(ServiceMutex m);

struct ServiceOptions {
  // Program folder; empty means the folder of the executable.
  std::string programDir;
  uint32_t rescanTimerMs = 10000;
  uint32_t logRetentionTimerMs = 5000;
  const Clock* clock = &SystemClock::Instance();
  // Put in front of the names of the named mutexes and of the control socket (the host reads
  // ORBITRACE_IPC_PREFIX once at start).
  std::string ipcPrefix;
  // Whether anyone reads the standard error: false for the Windows service, whose standard error
  // goes nowhere, so nothing is written there.
  bool standardError = true;
  // Every journal line also goes to the standard error (`run`, unless --quiet).
  bool echoJournal = false;
  // Where the journal lines go besides the file when not to the standard error (the Windows
  // service's event log); it also takes the operator messages then. Outlives the service.
  JournalSink* journalSink = nullptr;
  // The one-line state goes to the service manager every statusTimerMs while it changes
  // (systemd's STATUS=; nothing where no manager listens).
  bool reportStatus = false;
  uint32_t statusTimerMs = 1000;
  uint32_t penaltyTimerMs = 5000;
};

// The one-line state of a running server that the service manager shows: which ports listen,
// how many devices and dispatcher passwords are listed, how many connections are open.
std::string FormatServiceState(const Metrics& metrics, int32_t dispatcherPort, int32_t wifiPort);

class OrbitraceService {
 public:
  // The module constructor (main thread): creates the lists and starts the log writer.
  OrbitraceService(MainLoop& loop, ServiceOptions options);
  ~OrbitraceService();
  OrbitraceService(const OrbitraceService&) = delete;
  OrbitraceService& operator=(const OrbitraceService&) = delete;

  // Lifecycle handlers, called by the host in this order. ServiceStart builds the device list,
  // the dispatcher passwords and the replacements before it returns, so that the ports, which
  // ServiceExecute opens, serve the listed devices from their first client on.
  void ServiceStart(bool& started);  // service thread
  // Service thread; returns after a stop request, or at once when no port could be opened.
  void ServiceExecute();
  void ServiceStop(bool& stopped);  // service thread, from the request loop
  void ServiceDestroy();            // main thread, at process end
  // After registration by `install`. Raises IniWriteError when the configuration cannot be
  // written.
  void ServiceAfterInstall(bool keepDataFolder = false);
  // Prepares the program folder without starting anything: adds the missing default keys to the
  // configuration (values already there are kept, DataFolder among them) and creates the Logs,
  // operator and data folders. Raises IniWriteError when the configuration cannot be written,
  // std::runtime_error when a folder cannot be created.
  void PrepareProgramFolder();

  // Program folder and version numbers.
  std::string QueryServiceInfo();

  // A stop request from the outside (a signal, the service control manager); any thread. When the
  // system shuts down (`shutdown`) the request loop ends without running ServiceStop.
  void RequestStop(bool shutdown = false);

  // Whether the server refused to start on purpose (ServiceStart's checks of the data folder, or
  // no port open once ServiceExecute started the listeners): the host then exits with
  // kExitStartRefused instead of 1.
  bool StartRefused() const { return startRefused_.load(); }

  // The settings in force (complete once ServiceStart has read them).
  const Settings& SettingsInForce() const { return settings_; }
  // The device registry as the connection threads see it.
  IDeviceRegistry& Registry() { return registry_; }
  // The counters and gauges of the service, and their text as a scrape gets it (any thread).
  Metrics& ServiceMetrics() { return metrics_; }
  std::string MetricsText() const;

  // Worker supervision. Start and stop may be called from any thread: they run on the main
  // loop's thread, like the termination handlers, so the worker pointers are only ever used
  // there and a stop request never meets a worker that has already freed itself. Without a
  // running main loop they do nothing.
  void StartDispModule() { StartListener(dispListener_); }
  void StartWiFiModule() { StartListener(wifiListener_); }
  void StartControlPipe();
  // Stop requests: set the worker's terminate flag and wake it from its wait for a client.
  // Nothing waits for the worker to end.
  void StopControlPipe();
  void StopWiFiModule() { StopListener(wifiListener_); }
  void StopDispModule() { StopListener(dispListener_); }
  // The journal line of a listener's exit code 1 to 3: the port goes into the code 1 and 2
  // lines, the address into the code 1 line, and the system's `reason`, when there is one, at
  // the end of each.
  void JournalExitCode(std::string_view moduleName, int8_t code, int32_t port,
                       const OsError& reason = OsError());
  // Waits up to `timeoutMs` until both listeners and the control socket thread have ended and
  // their termination handlers have run; false on time-out or without a running main loop.
  // The host calls it after ServiceExecute so that the stop lines reach the journal.
  bool WaitWorkersEnded(uint32_t timeoutMs);
  // A failure the journal may not show, where the operator looks: an English message on the
  // standard error, or for the Windows service an error entry through the journal's sink.
  void TellOperator(const std::string& message);

 private:
  // One supervised TCP listener: how to make its thread, the names its journal lines and start
  // failures carry, its port setting, and the running thread (main loop's thread only).
  struct Listener {
    std::function<ListenerThread*()> create;
    const char* moduleName;  // "<name> запущен", "<name> остановлен", exit code lines
    const char* threadName;       // the start failure message
    const int32_t& port;          // for the exit code lines
    const PortMetrics& counters;  // whether its port listens
    ListenerThread* thread = nullptr;
    // Why its socket could not be set up the last time, in English, for the operator.
    std::string failure = {};
  };

  // Starts the listener; `again` when it takes the place of one that ended, whose port may still
  // be held for a while (its bind is then tried again, and every failed try journalled).
  void StartListener(Listener& listener, bool again = false);
  void StopListener(Listener& listener);
  // Termination handler of a listener (main thread): journals the end and restarts the
  // listener when it ended with code 0 and the service is not stopping.
  void ListenerTerminated(Listener& listener, Thread& sender);

  // Timer handlers (main thread): the rescan timer (also called DirTimer, its handler
  // DirTimerTimer) and the log retention timer (ManageLogTimer, ManageLogTimerTimer).
  void OnRescanTimer();
  void OnLogRetentionTimer();
  // The state report timer: sends FormatServiceState() when it differs from the last one sent.
  void OnStatusTimer();
  // Every few seconds: the penalty gauges, and the journal's lines of sources and devices that
  // came under a password-guessing penalty or left one.
  void OnPenaltyTimer();
  // Re-reads the logging keys (main thread).
  void ReloadLogSettings();

  void WriteJournal(std::string_view message, JournalLevel level = JournalLevel::Info) {
    journal_.WriteJournal(message, level);
  }
  NamedMutex* Mutex(ServiceMutex m) { return mutexes_[static_cast<size_t>(m)].get(); }
  const MutexSlot& MutexHandle(ServiceMutex m) const { return mutexes_[static_cast<size_t>(m)]; }

  void StartDirMonitor();
  void StopDirMonitor();
  // The HTTP metrics endpoint, when MetricsPort is set; a failed start is journalled.
  void StartMetricsEndpoint();
  // Checks that the data folder keeps file locks and journals what it found; NoLocks means the
  // server must not start.
  LockCheck CheckDataFolderLocks();
  // Where several servers share the data folder (ProxyProtocol) and it keeps locks: checks that
  // a write is seen at once through another open and that the folder's mount keeps nothing in
  // one machine's cache, and journals what it found; false when the server must not start.
  bool DataFolderServesSeveral();
  // ServiceStart's work, before the timers are let in.
  void StartUp(bool& started);
  // ServiceExecute's wait for the stop request; runs ServiceStop unless the system shuts down.
  void RunRequestLoop();
  // The first device list and dispatcher passwords, on the main thread as every rebuild, before
  // the ports open; the journal says how long it took and how many devices it listed. A list
  // that could not be put in place is asked for again one rescan interval later.
  void BuildFirstLists();
  // After the listeners were started: waits until each has its port listening or has ended, at
  // most `timeoutMs`; false only when every one has ended without its port listening.
  bool AnyPortListens(uint32_t timeoutMs);
  // Runs `fn` on the main loop's thread and waits for it; false when the loop does not run.
  bool OnMainThread(const std::function<void()>& fn);

  // Sets `bit` in pendingUpdates_ and restarts rescanTimer_, so the rescan runs one interval later.
  void RequestRescan(uint32_t bit);
  // Takes the bits of `bits` out of pendingUpdates_; true when one of them was set.
  bool TakeRequest(uint32_t bits);

  // Process-wide objects.
  MainLoop& loop_;
  const Clock& clock_;
  ServiceOptions options_;
  Settings settings_;
  // Counted in by every part; declared before the parts that refer to it.
  Metrics metrics_;
  LogWriter* logWriter_ = nullptr;  // frees itself; lives until the process ends
  Journal journal_;
  ConsoleEcho* echo_ = nullptr;  // with echoJournal; frees itself, lives until the process ends
  LogRetention logRetention_;
  Timer rescanTimer_;
  Timer logRetentionTimer_;
  Timer statusTimer_;
  Timer penaltyTimer_;
  std::string lastStatus_;  // main thread

  // Created by ServiceStart; declared before the lists that refer to them.
  std::array<std::unique_ptr<NamedMutex>, kServiceMutexCount> mutexes_;

  // Rescan requests (main thread only, after the start).
  std::atomic<uint32_t> pendingUpdates_{0};
  // Set once ServiceStart has made the mutexes and read the settings. The timers tick from
  // construction on; a tick before that leaves everything as it is and comes again.
  std::atomic<bool> startDone_{false};

  // The device registry: served devices, replacements and dispatcher passwords. The redirect
  // server list, always empty in this server, is left out like the billing list. A billing list
  // would have no user in this server and is left out.
  DeviceList deviceList_;
  ReplaceList replaceList_;
  DispPasswordList dispPasswords_;
  // The lists as the connection threads look devices up in them.
  DeviceRegistry registry_;
  // Shared by every connection thread.
  ConnContext connContext_;
  // The directory monitor while it runs.
  std::unique_ptr<DirMonitor> dirMonitor_;
  // Serves GET /metrics while the service executes (when MetricsPort is set).
  HttpServer metricsEndpoint_;

  uint32_t versionMajor_ = 0;
  uint32_t versionMinor_ = 0;
  uint32_t versionRelease_ = 0;
  uint32_t versionBuild_ = 0;

  // The running workers, or null. Used on the main loop's thread only.
  Listener dispListener_;
  Listener wifiListener_;
  ControlChannel* controlPipe_ = nullptr;
  // Set when the request loop has ended: no listener is restarted from then on.
  std::atomic<bool> serviceTerminated_{false};
  std::atomic<bool> startRefused_{false};

  bool reloadRunning_ = false;

  mutable std::mutex requestMu_;
  std::condition_variable requestCv_;
  bool stopRequested_ = false;
  bool shutdownRequested_ = false;
};

}  // namespace orbitrace
