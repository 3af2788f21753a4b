/*
 * Drives the service module's life cycle. The constructor starts the log writer. ServiceStart
 * creates the named mutexes, derives the paths, reads the settings and starts the directory
 * monitor. ServiceExecute starts the listener and control threads through the main loop, blocks
 * until RequestStop, then asks them to end. ServiceDestroy empties the lists. The listener
 * pointers are only read and written in lambdas sent to the main loop. Rebuild requests are bits
 * in the atomic PendingUpdates, which RequestRescan sets and DirTimerTimer takes.
 */
#include "service/Main.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "net/ConsoleDialog.h"
#include "net/DispModule.h"
#include "net/WiFiModul.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace orbitrace {

// ServiceStart creates one mutex per value from 0 to kServiceMutexCount, so each enum value needs
// a name here; an unlisted value gives an empty name.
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

TOrbitraceService::TOrbitraceService(MainLoop& loop, ServiceOptions options)
    : Loop(loop),
      clock(*options.clock),
      Journal(*options.clock),
      LogRetention(Settings.log, *options.clock),
      DirTimer(
          loop, options.dirTimerMs, [this] { DirTimerTimer(); }, true),
      ManageLogTimer(
          loop, options.manageLogTimerMs, [this] { ManageLogTimerTimer(); }, true),
      PendingUpdates(kUpdateDeviceList | kUpdateDispatcher),
      GSMEntList(Settings, MutexHandle(ServiceMutex::GSMEntList),
                 MutexHandle(ServiceMutex::GSMEntUpdate), Journal,
                 [this] { RequestRescan(kUpdateDeviceList); }),
      ReplEntList(Settings, MutexHandle(ServiceMutex::ReplEntList)),
      DispEntList(Settings, MutexHandle(ServiceMutex::DispEntList), Journal,
                  [this] { RequestRescan(kUpdatePasswords); }),
      Registry(Settings, GSMEntList, DispEntList, ReplEntList),
      ConnContext(*options.clock, Registry),
      options_(std::move(options)) {
  // The writer is started here rather than in ServiceStart, so install and init also have it
  // running. It frees itself on termination, so nothing here deletes it.
  LogWriter = new TDebugWriter(Settings.log, clock);
  LogWriter->SetFreeOnTerminate(true);
  LogWriter->SetPriority(TThread::Priority::Normal);
  LogWriter->Resume();
}

TOrbitraceService::~TOrbitraceService() = default;

std::string TOrbitraceService::QueryServiceInfo() {
  // These fields feed the version answer that StartControlPipe builds, so this must run before it;
  // ServiceStart calls it first.
  VersionMajor = ORBITRACE_VERSION_MAJOR;
  VersionMinor = ORBITRACE_VERSION_MINOR;
  VersionRelease = ORBITRACE_VERSION_RELEASE;
  VersionBuild = ORBITRACE_VERSION_BUILD;
  std::string dir = options_.programDir;
  // An empty program folder falls back to the executable's folder. The result is absolute and has
  // no trailing slash.
  if (dir.empty()) dir = ExtractFileDir(ExecutablePath());
  return ExcludeTrailingSlashes(AbsolutePath(dir));
}

void TOrbitraceService::ServiceStart(bool& /*started*/) {
  // The mutexes must exist before the journal takes the BaseLog one below.
  LogWriter->CreateLogMutexes(options_.ipcPrefix);
  for (size_t i = 0; i < kServiceMutexCount; ++i) {
    mutexes_[i] =
        NamedMutex::Create(options_.ipcPrefix, ServiceMutexName(static_cast<ServiceMutex>(i)));
  }
  Settings.DerivePaths(QueryServiceInfo());
  Journal.SetFile(Settings.JournalFile);
  Journal.SetMutex(Mutex(ServiceMutex::BaseLog));

  // The Logs and passwords folders are created before the first journal line is written.
  ForceDirectories(Settings.ProgramDir + "/Logs");
  ForceDirectories(Settings.PasswordsDir);
  WriteJournal("Служба запущена");

  DeleteStaleListFiles(Settings.ProgramDir);

  if (!ReadStartupSettings(
          Settings, [this](IniFile& ini) { MigrateRedirectSettings(ini, Settings.RedirectDir); })) {
    // ServiceExecute starts the WiFi listener only when Settings.SettingsLoaded holds; the
    // dispatcher listener and control socket start either way.
    WriteJournal(kSettingsNotLoadedLine);
  }
  // No other thread uses the replacement list yet.
  ReplEntList.LoadAtStart();
  StartDirMonitor();
}

void TOrbitraceService::ServiceExecute() {
  StartDispModule();
  if (Settings.SettingsLoaded) StartWiFiModule();
  StartControlPipe();

  // The request loop: the only request this host delivers is the stop request.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(requestMu_);
      // Only RequestStop sets the flag, under the same mutex, so the wait cannot miss it.
      requestCv_.wait(lock, [this] { return stopRequested_; });
    }
    bool stopped = true;
    // ServiceStop leaves `stopped` true, so the loop ends after the first stop request. Clearing
    // the flag below only matters for a stop that is declined.
    ServiceStop(stopped);
    if (stopped) break;
    std::lock_guard<std::mutex> lock(requestMu_);
    stopRequested_ = false;
  }

  // The service thread counts as terminated from here on: a listener that ends now is not
  // started again.
  serviceTerminated_.store(true);
  // Terminate only asks the threads to end; their termination handlers clear the pointers on the
  // main loop, which WaitWorkersEnded watches for.
  StopControlPipe();
  if (Settings.SettingsLoaded) StopWiFiModule();
  StopDispModule();
}

void TOrbitraceService::ServiceStop(bool& /*stopped*/) {
  DirTimer.SetEnabled(false);
  StopDirMonitor();
  // Emptied on the main thread, after a rebuild that may be running there (and may have asked
  // the timer for a retry), so that no rebuild puts devices back once the service stops.
  const auto empty = [this] {
    DirTimer.SetEnabled(false);
    GSMEntList.Clear();
  };
  // When the loop does not take the lambda, the list is emptied on this thread instead.
  if (!Loop.Send(empty)) empty();
}

// Runs after the main loop has returned, so it empties the lists directly.
void TOrbitraceService::ServiceDestroy() {
  DirTimer.SetEnabled(false);
  GSMEntList.Clear();
  ReplEntList.ClearReplaceList();
  RedirEntList.ClearRedirectList();
  DispEntList.Clear();
}

void TOrbitraceService::ServiceAfterInstall() {
  Settings.DerivePaths(QueryServiceInfo());
  IniFile ini(Settings.ConfigFile);
  // DataFolder is overwritten with ProgramDir/Data before the defaults are written.
  Settings.DataFolder = Settings.ProgramDir + "/Data";
  ini.WriteString("COMMON", "DataFolder", Settings.DataFolder);
  WriteIniDefaults(ini, Settings.ProgramDir);
}

void TOrbitraceService::RequestStop() {
  std::lock_guard<std::mutex> lock(requestMu_);
  stopRequested_ = true;
  requestCv_.notify_all();
}

// The timer stops itself once ManageLogFiles reports false, until ReloadLogSettings enables it
// again.
void TOrbitraceService::ManageLogTimerTimer() {
  if (!LogRetention.ManageLogFiles()) ManageLogTimer.SetEnabled(false);
}

void TOrbitraceService::ReloadLogSettings() {
  // The flag blocks a nested reload. It is cleared again on every path, including when the read
  // throws, so one failing reload does not block the next.
  if (reloadRunning_) return;
  reloadRunning_ = true;
  try {
    ReadLogSettings(Settings);
    ManageLogTimer.SetEnabled(Settings.log.enableLogSplit.load() != 0);
  } catch (...) {
    reloadRunning_ = false;
    throw;
  }
  reloadRunning_ = false;
}

bool TOrbitraceService::TakeRequest(uint32_t bit) {
  // Atomically clears the bit and reports whether it was set. With PendingUpdates 0b0101,
  // TakeRequest(0b0001) returns true and leaves 0b0100; a second call returns false.
  return (PendingUpdates.fetch_and(~bit) & bit) != 0;
}

void TOrbitraceService::RequestRescan(uint32_t bit) {
  // Several requests that come before the timer fires are served by one DirTimerTimer pass.
  PendingUpdates |= bit;
  DirTimer.Restart();
}

void TOrbitraceService::DirTimerTimer() {
  // Disabled first, so each fire handles the pending bits once until a new request restarts it.
  DirTimer.SetEnabled(false);
  // A request that meets its rebuild still running is dropped.
  if (TakeRequest(kUpdateRedirect) && !RedirectBusy) {
    // The redirect folder has no list attached in this server.
  }
  if (TakeRequest(kUpdateDeviceList) && !GSMEntList.Busy()) GSMEntList.UpdateDeviceList();
  if (TakeRequest(kUpdateDispatcher) && !DispatcherBusy) {
    // The dispatcher folder has no list attached in this server.
  }
  if (TakeRequest(kUpdatePasswords) && !DispEntList.Busy()) DispEntList.UpdateDispPasswords();
}

void TOrbitraceService::StartDirMonitor() {
  // A second call while the monitor exists does nothing.
  if (DirMonitorThread) return;
  if (!DirectoryExists(Settings.DBFDir)) CreateDir(Settings.DBFDir);
  if (Settings.EnableBilling && !DirectoryExists(Settings.DispatcherDir))
    CreateDir(Settings.DispatcherDir);
  TDirMonitor::Handlers handlers;
  handlers.requestRescan = [this](uint32_t bit) { RequestRescan(bit); };
  handlers.reloadSettings = [this] { ReloadLogSettings(); };
  handlers.updateReplaceList = [this] { ReplEntList.UpdateReplaceList(); };
  handlers.reportError = [this](const std::string& text) {
    LogWriter->AddDispRecord(CurrentThreadId(), text, kLevelALW);
  };
  auto monitor =
      std::make_unique<TDirMonitor>(Loop, Settings, Settings.EnableBilling, std::move(handlers));
  // Every list is marked for a rebuild, so the first timer pass builds them all.
  PendingUpdates |= kUpdateDeviceList | kUpdatePasswords | kUpdateRedirect;
  if (Settings.EnableBilling) PendingUpdates |= kUpdateDispatcher;
  DirTimer.Restart();
  // The unique_ptr owns the thread, so it must not free itself; StopDirMonitor stops it before
  // releasing it.
  monitor->SetFreeOnTerminate(false);
  monitor->SetPriority(TThread::Priority::Idle);
  monitor->Resume();
  DirMonitorThread = std::move(monitor);
}

void TOrbitraceService::StopDirMonitor() {
  if (!DirMonitorThread) return;
  DirMonitorThread->Stop();
  DirMonitorThread.reset();
}

bool TOrbitraceService::OnMainThread(const std::function<void()>& fn) {
  // Returns false when the loop does not take the call; WaitWorkersEnded then gives up.
  return Loop.Send(fn);
}

namespace {
void ReportStartFailure(const char* what, const std::exception& e) {
  std::fprintf(stderr, "orbitrace-server: cannot start the %s thread: %s\n", what, e.what());
}
}  // namespace

void TOrbitraceService::StartDispModule() {
  OnMainThread([this] {
    // The null check keeps a second listener from starting. A failed construction is only reported
    // on the standard error, and the pointer stays null.
    if (DispListener != nullptr) return;
    try {
      DispListener = new TDispModule(*LogWriter, Settings, ConnContext);
    } catch (const std::exception& e) {
      ReportStartFailure("dispatcher listener", e);
      return;
    }
    DispListener->SetPriority(TThread::Priority::Normal);
    DispListener->SetFreeOnTerminate(true);
    // The thread frees itself, so this handler, run on the main loop, is where the pointer is
    // cleared and a restart is decided.
    DispListener->SetOnTerminate(Loop, [this](TThread& sender) { DispModuleTerminated(sender); });
    DispListener->Resume();
    WriteJournal("Диспетчерский модуль запущен");
  });
}

void TOrbitraceService::StartWiFiModule() {
  OnMainThread([this] {
    if (WiFiListener != nullptr) return;
    try {
      WiFiListener = new TWiFiModul(*LogWriter, Settings, ConnContext);
    } catch (const std::exception& e) {
      ReportStartFailure("WiFi listener", e);
      return;
    }
    WiFiListener->SetPriority(TThread::Priority::Normal);
    WiFiListener->SetFreeOnTerminate(true);
    WiFiListener->SetOnTerminate(Loop, [this](TThread& sender) { WiFiModuleTerminated(sender); });
    WiFiListener->Resume();
    WriteJournal("Модуль WiFi запущен");
  });
}

void TOrbitraceService::StartControlPipe() {
  OnMainThread([this] {
    if (ControlPipeThread != nullptr) return;
    try {
      // The version answer is built once from the fields set in QueryServiceInfo.
      ControlPipeThread = new TConsoleDialog(
          ControlSocketName(options_.ipcPrefix),
          FormatVersionAnswer(VersionMajor, VersionMinor, VersionRelease, VersionBuild));
    } catch (const std::exception& e) {
      ReportStartFailure("control socket", e);
      return;
    }
    ControlPipeThread->SetPriority(TThread::Priority::Normal);
    ControlPipeThread->SetFreeOnTerminate(true);
    // Clears the pointer on the main thread before the thread frees itself.
    ControlPipeThread->SetOnTerminate(Loop, [this](TThread&) { ControlPipeThread = nullptr; });
    ControlPipeThread->Resume();
  });
}

void TOrbitraceService::StopControlPipe() {
  OnMainThread([this] {
    if (ControlPipeThread != nullptr) ControlPipeThread->Terminate();
  });
}

void TOrbitraceService::StopWiFiModule() {
  OnMainThread([this] {
    if (WiFiListener != nullptr) WiFiListener->Terminate();
  });
}

void TOrbitraceService::StopDispModule() {
  OnMainThread([this] {
    if (DispListener != nullptr) DispListener->Terminate();
  });
}

namespace {
bool IsSocketFailure(int8_t code) {
  // Covers exactly the codes that JournalExitCode words, which assumes they are contiguous.
  return code >= kListenerBindFailed && code <= kListenerSocketFailed;
}
}  // namespace

void TOrbitraceService::DispModuleTerminated(TThread& sender) {
  const int8_t code = static_cast<TDispModule&>(sender).ExitCode;
  if (code != 0) JournalExitCode(kDispModuleName, code, Settings.DispatcherPort);
  WriteJournal("Диспетчерский модуль остановлен");
  DispListener = nullptr;
  // A listener whose socket could not be set up is not restarted. Nothing restarts after
  // ServiceExecute has set serviceTerminated_. Any other end starts a new listener.
  if (serviceTerminated_.load() || IsSocketFailure(code)) return;
  StartDispModule();
}

void TOrbitraceService::WiFiModuleTerminated(TThread& sender) {
  const int8_t code = static_cast<TWiFiModul&>(sender).ExitCode;
  if (code != 0) JournalExitCode(kWiFiModuleName, code, Settings.WiFiPort);
  WriteJournal("Модуль WiFi остановлен");
  WiFiListener = nullptr;
  if (serviceTerminated_.load() || IsSocketFailure(code)) return;
  StartWiFiModule();
}

void TOrbitraceService::JournalExitCode(std::string_view moduleName, int8_t code, int32_t port) {
  std::string line(moduleName);
  switch (code) {
    case kListenerBindFailed:
      line += ": Не удалось создать сокет на адресе " + ListenAddress;
      break;
    case kListenerListenFailed:
      line += ": Не удалось создать сокет на порту " + std::to_string(port);
      break;
    case kListenerSocketFailed:
      line += ": ошибка WinSock";
      break;
    default:
      // Other codes get no line of their own, only the stop line the caller writes.
      return;
  }
  WriteJournal(line);
}

bool TOrbitraceService::WaitWorkersEnded(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool ended = false;
    // The pointers are read on the main loop, where they are written. The loop polls every 10 ms
    // until all three are null (true), the deadline passes or the loop refuses the call (false).
    // With the 3000 ms the host passes, that is about 300 polls at most.
    if (!OnMainThread([&] {
          ended =
              DispListener == nullptr && WiFiListener == nullptr && ControlPipeThread == nullptr;
        })) {
      return false;
    }
    if (ended) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMs(10);
  }
}

}  // namespace orbitrace
