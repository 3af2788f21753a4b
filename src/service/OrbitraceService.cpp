#include "service/OrbitraceService.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "net/ControlChannel.h"
#include "net/PortListener.h"
#include "platform/FileSystem.h"
#include "platform/FileWatch.h"
#include "platform/Process.h"
#include "platform/ProcessStats.h"
#include "platform/ServiceManager.h"
#include "service/Installer.h"
#include "service/SharedFolderCheck.h"

namespace orbitrace {

namespace {
// How long the end of the process waits for the journal's echo to write its last lines.
constexpr uint32_t kEchoFlushMs = 1000;
// The week files the WiFi connections keep open where no limit of descriptors is known.
constexpr size_t kKeptFilesUnlimitedFds = 16384;
// How long the start waits for the listeners to have their ports listening or to have failed.
// A bind answers at once; this bounds only a machine that cannot start a thread.
constexpr uint32_t kFirstListenWaitMs = 30000;
}  // namespace

const char* ServiceMutexName(ServiceMutex m) {
  switch (m) {
    case ServiceMutex::BaseLog:
      return "OrbitraceServerBaseLogMutex";
    case ServiceMutex::GSMEntList:
      return "OrbitraceServerGSMEntListMutex";
    case ServiceMutex::GSMEntUpdate:
      return "OrbitraceServerGSMEntUpdateMutex";
    case ServiceMutex::BillEntList:
      return "OrbitraceServerBillEntListMutex";
    case ServiceMutex::ReplEntList:
      return "OrbitraceServerReplEntListMutex";
    case ServiceMutex::RedirEntList:
      return "OrbitraceServerRedirEntListMutex";
    case ServiceMutex::DispEntList:
      return "OrbitraceServerDispEntListMutex";
  }
  return "";
}

OrbitraceService::OrbitraceService(MainLoop& loop, ServiceOptions options)
    : loop_(loop),
      clock_(*options.clock),
      options_(std::move(options)),
      journal_(clock_),
      logRetention_(settings_.log, clock_),
      rescanTimer_(
          loop, options_.rescanTimerMs, [this] { OnRescanTimer(); }, true),
      logRetentionTimer_(
          loop, options_.logRetentionTimerMs, [this] { OnLogRetentionTimer(); }, true),
      statusTimer_(
          loop, options_.statusTimerMs, [this] { OnStatusTimer(); }, options_.reportStatus),
      penaltyTimer_(
          loop, options_.penaltyTimerMs, [this] { OnPenaltyTimer(); }, false),
      pendingUpdates_(kUpdateDeviceList),
      deviceList_(
          settings_, MutexHandle(ServiceMutex::GSMEntList), MutexHandle(ServiceMutex::GSMEntUpdate),
          journal_, [this] { RequestRescan(kUpdateDeviceList); }, &metrics_),
      replaceList_(settings_, MutexHandle(ServiceMutex::ReplEntList)),
      dispPasswords_(
          settings_, MutexHandle(ServiceMutex::DispEntList), journal_,
          [this] { RequestRescan(kUpdatePasswords); }, &metrics_),
      registry_(settings_, deviceList_, dispPasswords_, replaceList_),
      connContext_(clock_, registry_, metrics_),
      dispListener_{[this] {
                      return new PortListener(PortListener::Port::Dispatcher, *logWriter_,
                                              settings_, connContext_);
                    },
                    kDispModuleName, "dispatcher listener", settings_.DispatcherPort,
                    metrics_.dispatcherPort},
      wifiListener_{[this] {
                      return new PortListener(PortListener::Port::WiFi, *logWriter_, settings_,
                                              connContext_);
                    },
                    kWiFiModuleName, "WiFi listener", settings_.WiFiPort, metrics_.wifiPort} {
  if (options_.journalSink != nullptr) {
    journal_.SetEcho(options_.journalSink);
  } else if (options_.echoJournal && options_.standardError) {
    echo_ = new ConsoleEcho(clock_, StandardErrorIsJournal());
    echo_->SetFreeOnTerminate(true);
    echo_->Resume();
    journal_.SetEcho(echo_);
  }
  logWriter_ = new LogWriter(settings_.log, clock_, 100, &metrics_);
  logWriter_->SetFreeOnTerminate(true);
  logWriter_->SetPriority(Thread::Priority::Normal);
  logWriter_->Resume();
}

OrbitraceService::~OrbitraceService() {
  if (echo_ != nullptr) {
    journal_.SetEcho(nullptr);
    echo_->Terminate();  // it frees itself
  }
}

std::string OrbitraceService::QueryServiceInfo() {
  // The executable the service control manager has registered, or the running one when the
  // service is not registered or a program folder was given on the command line. Its version
  // resource gives the version numbers, its folder the program folder unless one was given.
  std::string exe;
  if (options_.programDir.empty())
    exe = CommandLineProgram(RegisteredServiceCommandLine(kServiceName));
  if (exe.empty()) exe = ExecutablePath();
  if (const auto text = ExecutableFileVersion(exe)) {
    // Numbers that do not scan keep the values they had.
    std::sscanf(text->c_str(), "%u.%u.%u.%u", &versionMajor_, &versionMinor_, &versionRelease_,
                &versionBuild_);
  }
  std::string dir = options_.programDir;
  if (dir.empty()) dir = ExtractFileDir(exe);
  return ExcludeTrailingSlashes(AbsolutePath(dir));
}

void OrbitraceService::ServiceStart(bool& started) {
  StartUp(started);
  startDone_.store(true, std::memory_order_release);
}

void OrbitraceService::StartUp(bool& started) {
  std::vector<std::string> failed = logWriter_->CreateLogMutexes(options_.ipcPrefix);
  for (size_t i = 0; i < kServiceMutexCount; ++i) {
    const char* name = ServiceMutexName(static_cast<ServiceMutex>(i));
    mutexes_[i] = NamedMutex::Create(options_.ipcPrefix, name);
    if (!mutexes_[i]) failed.push_back(options_.ipcPrefix + name);
  }
  // The journal itself needs one of them, so this goes to the standard error (which systemd
  // keeps). The usual cause: objects of the same names that another user's server made.
  for (const std::string& name : failed) {
    TellOperator("cannot make or open the named mutex " + name +
                 " (made by another user? set ORBITRACE_IPC_PREFIX, or remove it); what it "
                 "guards is not written");
  }
  settings_.DerivePaths(QueryServiceInfo());
  journal_.SetFile(settings_.JournalFile);
  journal_.SetMutex(Mutex(ServiceMutex::BaseLog));

  ForceDirectories(JoinPath(settings_.ProgramDir, "Logs"));
  ForceDirectories(settings_.PasswordsDir);
  WriteJournal("Служба запущена", JournalLevel::Notice);

  DeleteStaleListFiles(settings_.ProgramDir);

  if (!ReadStartupSettings(settings_, [this](IniFile& ini) {
        MigrateRedirectSettings(ini, settings_.RedirectDir);
      })) {
    WriteJournal(kSettingsNotLoadedLine, JournalLevel::Error);
  }
  if (settings_.ProxyProtocol) {
    WriteJournal("Протокол PROXY включен, подключения только с " + settings_.ProxyFrom);
    for (const std::string& entry : settings_.proxyFromRejected)
      WriteJournal("ProxyFrom: пропущен неверный адрес \"" + entry + "\"", JournalLevel::Warning);
  }
  for (const std::string& entry : settings_.penaltyTrustedRejected)
    WriteJournal("PenaltyTrusted: пропущен неверный адрес \"" + entry + "\"",
                 JournalLevel::Warning);
  if (!settings_.guard.on) {
    WriteJournal("Защита от подбора паролей выключена (Penalties=0)", JournalLevel::Warning);
  }
  connContext_.guard.Configure(settings_.guard);
  // A data folder several servers share (ProxyProtocol) must also show every write at once.
  // Where the lock test could make no file, nothing is stored and nothing more is checked.
  const LockCheck locks = CheckDataFolderLocks();
  if (locks == LockCheck::NoLocks ||
      (locks == LockCheck::Works && settings_.ProxyProtocol && !DataFolderServesSeveral())) {
    startRefused_.store(true);
    started = false;
    return;
  }
  // Where every change of the data folder's files is made by this machine, the system reports
  // it: a device's password.txt and last position are then read again only once they changed,
  // instead of being looked at for every message and request.
  // The WiFi connections then also keep their week files open between uploads, a quarter of
  // the descriptors at most, so that those cannot crowd out new connections.
  if (ChangesSeenLocally(settings_.DataFolder)) {
    connContext_.passwordFiles.WatchWith(connContext_.fileWatcher);
    connContext_.positionFiles.WatchWith(connContext_.fileWatcher);
    const uint64_t maxFds = ReadProcessStats().maxFds;
    connContext_.keptFiles.Allow(connContext_.fileWatcher,
                                 maxFds == 0 ? kKeptFilesUnlimitedFds : maxFds / 4);
  }
  // No other thread uses the replacement list yet.
  replaceList_.LoadAtStart();
  // The folders are watched before the lists are read, so that a change made meanwhile asks
  // for a rescan instead of being missed.
  StartDirMonitor();
  BuildFirstLists();
}

void OrbitraceService::BuildFirstLists() {
  const auto build = [this] {
    // The rescan the monitor's start asked for is this build.
    TakeRequest(kUpdateDeviceList | kUpdatePasswords | kUpdateRedirect);
    const RebuildTimer timer;
    const bool devices = deviceList_.UpdateDeviceList();
    const bool passwords = dispPasswords_.UpdateDispPasswords();
    const uint64_t ms = timer.Ns() / 1000000;
    if (!devices) RequestRescan(kUpdateDeviceList);
    if (!passwords) RequestRescan(kUpdatePasswords);
    WriteJournal("Списки построены за " + std::to_string(ms) + " мс: приборов " +
                     std::to_string(metrics_.Listed(RegistryList::Devices)) +
                     ", паролей диспетчеров " +
                     std::to_string(metrics_.Listed(RegistryList::Passwords)),
                 devices && passwords ? JournalLevel::Notice : JournalLevel::Warning);
  };
  if (!OnMainThread(build)) build();
}

LockCheck OrbitraceService::CheckDataFolderLocks() {
  const std::string& folder = settings_.DataFolder;
  ForceDirectories(folder);
  const LockCheckResult check = CheckSharingLocks(folder);
  switch (check.result) {
    case LockCheck::Works:
    case LockCheck::NoFolder:  // no device folder can be made: nothing is stored anywhere
      return check.result;
    case LockCheck::NotChecked:
      // Nothing can be stored there either; the dispatchers are still served.
      WriteJournal("Блокировки файлов в папке данных " + folder + " не проверены: " + check.detail,
                   JournalLevel::Warning);
      return check.result;
    case LockCheck::NoLocks:
      break;
  }
  const std::string line = "Файловая система папки данных " + folder +
                           " не держит блокировки файлов (" + check.detail +
                           "). Служба не запущена: два сервера могли бы писать в один файл";
  WriteJournal(line, JournalLevel::Error);
  // An echo or the event log has shown the journal line already.
  if (echo_ == nullptr && options_.journalSink == nullptr) {
    TellOperator("the file system of the data folder " + folder + " does not keep file locks (" +
                 check.detail + "); not starting, two servers could write one file");
  }
  return check.result;
}

bool OrbitraceService::DataFolderServesSeveral() {
  const std::string& folder = settings_.DataFolder;
  std::string refused;
  const VisibilityCheckResult seen = CheckWriteVisibility(folder);
  switch (seen.result) {
    case VisibilityCheck::Seen:
      break;
    case VisibilityCheck::NotChecked:
      WriteJournal("Видимость записи в папке данных " + folder + " не проверена: " + seen.detail,
                   JournalLevel::Warning);
      break;
    case VisibilityCheck::NotSeen:
      WriteJournal("Файловая система папки данных " + folder + " не показывает запись сразу (" +
                       seen.detail +
                       "). Служба не запущена: серверы на общей папке не видели бы записей друг "
                       "друга и затирали бы их",
                   JournalLevel::Error);
      refused = "a write is not seen at once through another open";
      break;
  }
  const MountReview review = ReviewFolderMount(folder);
  for (const JournalEntry& line : MountReviewLines(folder, review)) {
    WriteJournal(line.text, line.level);
  }
  if (RefusesStart(review)) {
    if (!refused.empty()) refused += "; ";
    refused += "mounted with " + RefusingSettings(review);
  }
  if (refused.empty()) return true;
  // An echo or the event log has shown the journal lines already.
  if (echo_ == nullptr && options_.journalSink == nullptr) {
    TellOperator("the file system of the data folder " + folder +
                 " is not safe for several servers (" + refused +
                 "); not starting, the journal says what to change");
  }
  return false;
}

void OrbitraceService::ServiceExecute() {
  if (connContext_.guard.On()) OnMainThread([this] { penaltyTimer_.SetEnabled(true); });
  StartDispModule();
  if (settings_.SettingsLoaded) StartWiFiModule();
  // A server none of whose ports could be opened (another server holds them, say) would only
  // sit there: it ends instead, and its exit status keeps the service manager from starting it
  // again and again.
  if (!AnyPortListens(kFirstListenWaitMs)) {
    WriteJournal("Не удалось открыть ни один порт. Служба не запущена", JournalLevel::Error);
    // An echo or the event log has shown the journal lines already.
    if (echo_ == nullptr && options_.journalSink == nullptr) {
      std::string why;
      OnMainThread([&] {
        for (const Listener* l : {&dispListener_, &wifiListener_}) {
          if (l->failure.empty()) continue;
          why += (why.empty() ? "" : "; ") + l->failure;
        }
      });
      TellOperator("no port could be opened (" + why + "); not starting");
    }
    startRefused_.store(true);
    bool stopped = true;
    ServiceStop(stopped);
  } else {
    StartControlPipe();
    StartMetricsEndpoint();
    RunRequestLoop();
  }

  // The service thread counts as terminated from here on: a listener that ends now is not
  // started again.
  serviceTerminated_.store(true);
  // Connections that wait for their turn at a password check end now, unchecked.
  connContext_.guard.Stop();
  metricsEndpoint_.Stop();
  StopControlPipe();
  if (settings_.SettingsLoaded) StopWiFiModule();
  StopDispModule();
}

void OrbitraceService::RunRequestLoop() {
  // The requests the host delivers are the stop and the shutdown request.
  for (;;) {
    bool shutdown = false;
    {
      std::unique_lock<std::mutex> lock(requestMu_);
      requestCv_.wait(lock, [this] { return stopRequested_; });
      shutdown = shutdownRequested_;
    }
    // The system is shutting down: no ServiceStop, the workers are only asked to end.
    if (shutdown) return;
    bool stopped = true;
    ServiceStop(stopped);
    if (stopped) return;
    std::lock_guard<std::mutex> lock(requestMu_);
    stopRequested_ = false;
  }
}

bool OrbitraceService::AnyPortListens(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool listens = false;
    bool pending = false;
    if (!OnMainThread([&] {
          for (const Listener* l : {&dispListener_, &wifiListener_}) {
            // A listener that ended has run its termination handler and journalled why.
            if (l->thread == nullptr) continue;
            if (l->counters.listening.Value() != 0) {
              listens = true;
            } else {
              pending = true;
            }
          }
        })) {
      return true;  // no main loop: nothing to wait for
    }
    // Until the last one is settled, one that listens is enough.
    if (listens || !pending) return listens;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    SleepMs(10);
  }
}

void OrbitraceService::ServiceStop(bool& /*stopped*/) {
  rescanTimer_.SetEnabled(false);
  StopDirMonitor();
  // Emptied on the main thread, after a rebuild that may be running there (and may have asked
  // the timer for a retry), so that no rebuild puts devices back once the service stops.
  const auto empty = [this] {
    rescanTimer_.SetEnabled(false);
    deviceList_.Clear();
  };
  if (!loop_.Send(empty)) empty();
}

void OrbitraceService::ServiceDestroy() {
  rescanTimer_.SetEnabled(false);
  statusTimer_.SetEnabled(false);
  penaltyTimer_.SetEnabled(false);
  // The process ends after this: the last journal lines reach the standard error first.
  if (echo_ != nullptr) echo_->Flush(kEchoFlushMs);
  deviceList_.Clear();
  replaceList_.ClearReplaceList();
  dispPasswords_.Clear();
}

void OrbitraceService::ServiceAfterInstall(bool keepDataFolder) {
  settings_.DerivePaths(QueryServiceInfo());
  IniFile ini(settings_.ConfigFile);
  const std::string configured = keepDataFolder ? ini.ReadString("COMMON", "DataFolder", "") : "";
  if (!configured.empty()) {
    settings_.DataFolder = configured;
  } else {
    settings_.DataFolder = DefaultDataFolder(settings_.ProgramDir);
    ini.WriteString("COMMON", "DataFolder", settings_.DataFolder);
  }
  WriteIniDefaults(ini, settings_.ProgramDir);
}

void OrbitraceService::PrepareProgramFolder() {
  settings_.DerivePaths(QueryServiceInfo());
  const auto makeFolder = [](const std::string& path) {
    if (!ForceDirectories(path)) throw std::runtime_error("cannot create the folder " + path);
  };
  makeFolder(settings_.ProgramDir);
  IniFile ini(settings_.ConfigFile);
  WriteIniDefaults(ini, settings_.ProgramDir);
  makeFolder(settings_.LogDir);
  makeFolder(settings_.PasswordsDir);
  makeFolder(settings_.DBFDir);
  const std::string data = ResolveDataFolder(
      settings_.ProgramDir,
      ini.ReadString("COMMON", "DataFolder", DefaultDataFolder(settings_.ProgramDir)));
  if (!data.empty()) makeFolder(data);
}

void OrbitraceService::RequestStop(bool shutdown) {
  std::lock_guard<std::mutex> lock(requestMu_);
  stopRequested_ = true;
  shutdownRequested_ = shutdownRequested_ || shutdown;
  requestCv_.notify_all();
}

void OrbitraceService::OnLogRetentionTimer() {
  if (!startDone_.load(std::memory_order_acquire)) return;
  if (!logRetention_.ManageLogFiles()) logRetentionTimer_.SetEnabled(false);
}

std::string FormatServiceState(const Metrics& metrics, int32_t dispatcherPort, int32_t wifiPort) {
  const auto port = [](const char* name, int32_t number, const PortMetrics& p) {
    return std::string(name) + " port " + std::to_string(number) +
           (p.listening.Value() != 0 ? " listening" : " not listening");
  };
  const int64_t dispOpen = metrics.dispatcherPort.open.Value();
  const int64_t wifiOpen = metrics.wifiPort.open.Value();
  return port("dispatcher", dispatcherPort, metrics.dispatcherPort) + ", " +
         port("WiFi", wifiPort, metrics.wifiPort) + "; " +
         std::to_string(metrics.Listed(RegistryList::Devices)) + " devices, " +
         std::to_string(metrics.Listed(RegistryList::Passwords)) + " dispatcher passwords; " +
         std::to_string(dispOpen + wifiOpen) + " connections open (" + std::to_string(dispOpen) +
         " dispatcher, " + std::to_string(wifiOpen) + " WiFi)";
}

void OrbitraceService::OnStatusTimer() {
  if (!startDone_.load(std::memory_order_acquire)) return;
  std::string state = FormatServiceState(metrics_, settings_.DispatcherPort, settings_.WiFiPort);
  if (state == lastStatus_) return;
  NotifyServiceStatus(state);
  lastStatus_ = std::move(state);
}

void OrbitraceService::OnPenaltyTimer() {
  for (const std::string& line : connContext_.guard.Sweep(&metrics_))
    WriteJournal(line, JournalLevel::Warning);
}

void OrbitraceService::TellOperator(const std::string& message) {
  if (options_.standardError) {
    WriteStandardError("orbitrace-server: " + message + "\n");
  } else if (options_.journalSink != nullptr) {
    options_.journalSink->Echo(JournalLevel::Error, message);
  }
}

void OrbitraceService::ReloadLogSettings() {
  if (reloadRunning_) return;
  reloadRunning_ = true;
  try {
    ReadLogSettings(settings_);
    logRetentionTimer_.SetEnabled(settings_.log.enableLogSplit.load() != 0);
  } catch (...) {
    reloadRunning_ = false;
    throw;
  }
  reloadRunning_ = false;
}

bool OrbitraceService::TakeRequest(uint32_t bits) {
  return (pendingUpdates_.fetch_and(~bits) & bits) != 0;
}

void OrbitraceService::RequestRescan(uint32_t bit) {
  pendingUpdates_ |= bit;
  rescanTimer_.Restart();
}

void OrbitraceService::OnRescanTimer() {
  if (!startDone_.load(std::memory_order_acquire)) return;
  rescanTimer_.SetEnabled(false);
  // The redirect folder has no list attached in this server: its requests are taken and
  // dropped.
  TakeRequest(kUpdateRedirect);
  // A request that meets its rebuild still running is dropped.
  if (TakeRequest(kUpdateDeviceList) && !deviceList_.Busy()) deviceList_.UpdateDeviceList();
  if (TakeRequest(kUpdatePasswords) && !dispPasswords_.Busy()) dispPasswords_.UpdateDispPasswords();
}

void OrbitraceService::StartDirMonitor() {
  if (dirMonitor_) return;
  if (!DirectoryExists(settings_.DBFDir)) CreateDir(settings_.DBFDir);
  DirMonitor::Handlers handlers;
  handlers.requestRescan = [this](uint32_t bit) { RequestRescan(bit); };
  handlers.reloadSettings = [this] { ReloadLogSettings(); };
  handlers.updateReplaceList = [this] { replaceList_.UpdateReplaceList(); };
  handlers.reportError = [this](const std::string& text) {
    logWriter_->AddDispRecord(CurrentThreadId(), kLevelALW, text);
  };
  auto monitor = std::make_unique<DirMonitor>(loop_, settings_, std::move(handlers),
                                              settings_.RescanSeconds * 1000);
  pendingUpdates_ |= kUpdateDeviceList | kUpdatePasswords | kUpdateRedirect;
  rescanTimer_.Restart();
  monitor->SetFreeOnTerminate(false);
  monitor->SetPriority(Thread::Priority::Idle);
  monitor->Resume();
  dirMonitor_ = std::move(monitor);
}

void OrbitraceService::StopDirMonitor() {
  if (!dirMonitor_) return;
  dirMonitor_->Stop();
  dirMonitor_.reset();
}

std::string OrbitraceService::MetricsText() const {
  return metrics_.Render(ReadProcessStats());
}

void OrbitraceService::StartMetricsEndpoint() {
  if (settings_.MetricsTcpPort() == 0) return;
  const std::string where =
      settings_.MetricsAddress + ":" + std::to_string(settings_.MetricsTcpPort());
  std::string error;
  if (metricsEndpoint_.Start(
          settings_.MetricsAddress, settings_.MetricsTcpPort(), "/metrics", kMetricsContentType,
          [this] { return MetricsText(); }, error)) {
    WriteJournal("Метрики доступны на http://" + where + "/metrics", JournalLevel::Notice);
  } else {
    WriteJournal("Не удалось открыть метрики на " + where + ": " + error, JournalLevel::Error);
  }
}

bool OrbitraceService::OnMainThread(const std::function<void()>& fn) {
  return loop_.Send(fn);
}

void OrbitraceService::StartListener(Listener& listener, bool again) {
  OnMainThread([this, &listener, again] {
    if (listener.thread != nullptr) return;
    try {
      listener.thread = listener.create();
    } catch (const std::exception& e) {
      TellOperator(std::string("cannot start the ") + listener.threadName + " thread: " + e.what());
      return;
    }
    if (again) {
      listener.thread->SetRebind(kRebindWindowMs, kRebindFirstPauseMs, kRebindLongestPauseMs,
                                 [this, &listener](const OsError& error, uint32_t pauseMs) {
                                   WriteJournal(
                                       std::string(listener.moduleName) + ": порт " +
                                           std::to_string(static_cast<uint16_t>(listener.port)) +
                                           " занят (" + error.Text() + "), новая попытка через " +
                                           std::to_string((pauseMs + 999) / 1000) + " с",
                                       JournalLevel::Warning);
                                 });
    }
    listener.thread->SetPriority(Thread::Priority::Normal);
    listener.thread->SetFreeOnTerminate(true);
    listener.thread->SetOnTerminate(
        loop_, [this, &listener](Thread& sender) { ListenerTerminated(listener, sender); });
    listener.thread->Resume();
    WriteJournal(std::string(listener.moduleName) + " запущен", JournalLevel::Notice);
  });
}

void OrbitraceService::StartControlPipe() {
  OnMainThread([this] {
    if (controlPipe_ != nullptr) return;
    try {
      controlPipe_ = new ControlChannel(
          ControlSocketName(options_.ipcPrefix),
          FormatVersionAnswer(versionMajor_, versionMinor_, versionRelease_, versionBuild_));
    } catch (const std::exception& e) {
      TellOperator(std::string("cannot start the control socket thread: ") + e.what());
      return;
    }
    controlPipe_->SetMetricsAnswer([this] { return MetricsText(); });
    controlPipe_->SetPenaltyAnswers(
        [this] { return connContext_.guard.List(); },
        [this](std::string_view what) { return connContext_.guard.Lift(what); });
    controlPipe_->SetPriority(Thread::Priority::Normal);
    controlPipe_->SetFreeOnTerminate(true);
    // Clears the pointer on the main thread before the thread frees itself.
    controlPipe_->SetOnTerminate(loop_, [this](Thread&) { controlPipe_ = nullptr; });
    controlPipe_->Resume();
  });
}

void OrbitraceService::StopControlPipe() {
  OnMainThread([this] {
    if (controlPipe_ != nullptr) controlPipe_->Terminate();
  });
}

void OrbitraceService::StopListener(Listener& listener) {
  OnMainThread([&listener] {
    if (listener.thread != nullptr) listener.thread->Terminate();
  });
}

namespace {
bool IsSocketFailure(int8_t code) {
  return code >= kListenerBindFailed && code <= kListenerSocketFailed;
}

// What the operator is told of a listener whose socket could not be set up.
std::string SocketFailureText(const char* threadName, int8_t code, uint16_t port,
                              const OsError& reason) {
  std::string text = std::string("the ") + threadName;
  switch (code) {
    case kListenerBindFailed:
      text += std::string(" cannot bind ") + kListenAddress + ":" + std::to_string(port);
      break;
    case kListenerListenFailed:
      text += " cannot listen on port " + std::to_string(port);
      break;
    default:
      text += " cannot make its socket";
      break;
  }
  if (const std::string why = reason.Text(); !why.empty()) text += " (" + why + ")";
  return text;
}
}  // namespace

void OrbitraceService::ListenerTerminated(Listener& listener, Thread& sender) {
  const ListenerThread& ended = static_cast<ListenerThread&>(sender);
  const int8_t code = ended.ExitCode;
  if (code != 0) JournalExitCode(listener.moduleName, code, listener.port, ended.SetupError);
  if (IsSocketFailure(code)) {
    listener.failure = SocketFailureText(listener.threadName, code,
                                         static_cast<uint16_t>(listener.port), ended.SetupError);
  }
  WriteJournal(std::string(listener.moduleName) + " остановлен", JournalLevel::Notice);
  listener.thread = nullptr;
  if (serviceTerminated_.load() || IsSocketFailure(code)) return;
  StartListener(listener, true);
}

void OrbitraceService::JournalExitCode(std::string_view moduleName, int8_t code, int32_t port,
                                       const OsError& reason) {
  std::string line(moduleName);
  switch (code) {
    case kListenerBindFailed:
      line += std::string(": Не удалось создать сокет на адресе ") + kListenAddress + ":" +
              std::to_string(static_cast<uint16_t>(port));
      break;
    case kListenerListenFailed:
      line += ": Не удалось создать сокет на порту " + std::to_string(port);
      break;
    case kListenerSocketFailed:
      line += ": ошибка WinSock";
      break;
    default:
      return;
  }
  if (const std::string text = reason.Text(); !text.empty()) line += " (" + text + ")";
  WriteJournal(line, JournalLevel::Error);
}

bool OrbitraceService::WaitWorkersEnded(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool ended = false;
    if (!OnMainThread([&] {
          ended = dispListener_.thread == nullptr && wifiListener_.thread == nullptr &&
                  controlPipe_ == nullptr;
        })) {
      return false;
    }
    if (ended) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMs(10);
  }
}

}  // namespace orbitrace
