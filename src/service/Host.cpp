#include "service/Host.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/EventLogSink.h"
#include "net/ControlChannel.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/MainLoop.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "service/Installer.h"
#include "service/OrbitraceService.h"

namespace orbitrace {

namespace {

// The service thread: runs the start and execute handlers while the main thread runs the loop.
class ServiceThread : public Thread {
 public:
  explicit ServiceThread(std::function<void()> body) : body_(std::move(body)) {}

 protected:
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

constexpr char kUsageLinux[] =
    "Usage: orbitrace-server COMMAND [OPTIONS]\n"
    "\n"
    "Fleet-monitoring data server: receives track data and configuration from tracking\n"
    "controllers (WiFi port) and serves it to dispatcher programs (dispatcher port).\n"
    "\n"
    "Commands:\n"
    "  run [--program-dir DIR] [--quiet]\n"
    "                                 Run the server in the foreground until SIGTERM or\n"
    "                                 SIGINT. DIR holds OrbitraceServer.ini, the operator\n"
    "                                 files and the Logs folder (default: the folder of\n"
    "                                 this executable). Every line of the service journal\n"
    "                                 (Logs/Orbitraceserver.log) is also written to the\n"
    "                                 standard error in UTF-8, with its level; under systemd\n"
    "                                 it goes to the system journal with its syslog\n"
    "                                 priority, and the server's state shows in `systemctl\n"
    "                                 status`. --quiet writes only the reasons of a failed\n"
    "                                 start there.\n"
    "  install [--program-dir DIR] [--unit-dir DIR] [--keep-data-folder]\n"
    "                                 Register the systemd service: write\n"
    "                                 OrbitraceService.service (default unit folder\n"
    "                                 /etc/systemd/system) and the default configuration,\n"
    "                                 with DataFolder set to DIR/Data unless\n"
    "                                 --keep-data-folder and one is configured already.\n"
    "  uninstall [--unit-dir DIR]     Remove the systemd unit file.\n"
    "  init [--program-dir DIR]       Prepare DIR without starting the server: add the\n"
    "                                 missing default keys to OrbitraceServer.ini (values\n"
    "                                 already set are kept) and create the Logs, Data and\n"
    "                                 operator folders. The Debian package runs it once.\n"
    "  status                         Ask the running server for its version over the\n"
    "                                 control socket and print the answer.\n"
    "  status --metrics               Print the running server's metrics (the text GET\n"
    "                                 /metrics serves) from the control socket.\n"
    "  penalties                      List the password-guessing penalties in force: the\n"
    "                                 sources whose password checks are spaced out and the\n"
    "                                 devices refused to sources that never passed their\n"
    "                                 password.\n"
    "  penalties --lift WHAT          Lift the penalties of WHAT: a source address, a\n"
    "                                 device serial number, or all.\n"
    "  --help                         Show this text.\n"
    "  --version                      Show the version.\n"
    "\n"
    "Environment:\n"
    "  ORBITRACE_IPC_PREFIX           Put in front of the names of the named mutexes and\n"
    "                                 of the control socket, so several instances can run\n"
    "                                 on one machine.\n"
    "\n"
    "Exit status: 0 on success and after a stop signal, 1 when the service failed to start,\n"
    "2 for a command-line error, 3 when `status` or `penalties` finds no server answering,\n"
    "78 when `run` refuses to start: the data folder keeps no file locks, a shared data\n"
    "folder is mounted so that servers could lose each other's records, or none of the\n"
    "ports could be opened (the journal says which). The systemd unit does not restart\n"
    "the service after 78, since every restart would be refused the same way.\n";

constexpr char kUsageWindows[] =
    "Usage: orbitrace-server COMMAND [OPTIONS]\n"
    "\n"
    "Fleet-monitoring data server: receives track data and configuration from tracking\n"
    "controllers (WiFi port) and serves it to dispatcher programs (dispatcher port).\n"
    "It runs as the Windows service OrbitraceService.\n"
    "\n"
    "Commands:\n"
    "  install [--program-dir DIR] [--keep-data-folder]\n"
    "                                 Register the service with the service control manager\n"
    "                                 (automatic start; needs an administrator) and its event\n"
    "                                 source, and write the default configuration, with\n"
    "                                 DataFolder set to DIR\\Data unless --keep-data-folder and\n"
    "                                 one is configured already (the MSI upgrade keeps it so).\n"
    "                                 DIR holds OrbitraceServer.ini, the operator files and\n"
    "                                 the Logs folder (default: the folder of this\n"
    "                                 executable). Start the service with `sc start\n"
    "                                 OrbitraceService` or `net start OrbitraceService`, stop\n"
    "                                 it with `sc stop`.\n"
    "  uninstall                      Stop the service if it runs and remove its\n"
    "                                 registration.\n"
    "  run [--program-dir DIR] [--quiet]\n"
    "                                 Run the server in this console until Ctrl+C. Every\n"
    "                                 line of the service journal also shows in the console\n"
    "                                 (UTF-8 when redirected), with its level, unless\n"
    "                                 --quiet. The service itself writes only its journal.\n"
    "  init [--program-dir DIR]       Prepare DIR without starting the server: add the\n"
    "                                 missing default keys to OrbitraceServer.ini (values\n"
    "                                 already set are kept) and create the Logs, Data and\n"
    "                                 operator folders.\n"
    "  status                         Ask the running server for its version over the\n"
    "                                 control pipe and print the answer.\n"
    "  status --metrics               Print the running server's metrics from the control\n"
    "                                 pipe (Prometheus text format).\n"
    "  penalties                      List the password-guessing penalties in force: the\n"
    "                                 sources whose password checks are spaced out and the\n"
    "                                 devices refused to sources that never passed their\n"
    "                                 password.\n"
    "  penalties --lift WHAT          Lift the penalties of WHAT: a source address, a\n"
    "                                 device serial number, or all.\n"
    "  --help                         Show this text.\n"
    "  --version                      Show the version.\n"
    "Without a command (and with at most --program-dir DIR) the program is the service as\n"
    "the service control manager starts it.\n"
    "\n"
    "Environment:\n"
    "  ORBITRACE_IPC_PREFIX           Put in front of the names of the named mutexes and\n"
    "                                 of the control pipe, so several instances can run on\n"
    "                                 one machine.\n"
    "\n"
    "Exit status: 0 on success and after a stop, 1 when the service failed to start or\n"
    "could not be installed or removed, 2 for a command-line error, 3 when `status` or\n"
    "`penalties` finds no server answering, 78 when the server refuses to start: the\n"
    "data folder keeps no file locks or none of the ports could be opened (the journal\n"
    "says which). The service reports such a start stopped with the service-specific\n"
    "exit code 78 and is not restarted; after a crash the service control manager\n"
    "restarts it after 3 s, 30 s, then 10 min, counting crashes anew after 15 min\n"
    "without one.\n";

constexpr const char* kUsage = kServiceControlManager ? kUsageWindows : kUsageLinux;

struct Args {
  std::string command;
  std::string programDir;
  std::string unitDir = kDefaultUnitDir;
  bool metrics = false;         // status --metrics
  std::string lift;             // penalties --lift WHAT
  bool quiet = false;           // run --quiet
  bool keepDataFolder = false;  // install --keep-data-folder
  // ORBITRACE_IPC_PREFIX, read once at start.
  std::string ipcPrefix;
};

// How long `status` waits for the server (its turn on the control socket and the answer).
constexpr uint32_t kStatusTimeoutMs = 10000;
// How long the host lets the workers end after a stop request, so that their journal lines are
// written before the process exits.
constexpr uint32_t kWorkerStopWaitMs = 3000;
// How long `uninstall` waits for a running service to stop before it removes the registration.
constexpr uint32_t kUninstallStopWaitMs = 15000;
// The Windows service after a crash: started again after 3 s, after a second crash 30 s, then
// every 10 min, so that a crash at every start does not keep the machine busy; the count starts
// again after 15 min without one.
const std::vector<uint32_t> kCrashRestartDelaysMs = {3000, 30000, 600000};
constexpr uint32_t kCrashCountResetSeconds = 15 * 60;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "orbitrace-server: %s\nTry 'orbitrace-server --help'.\n", message.c_str());
  return 2;
}

void PrintVersion() {
  std::printf("orbitrace-server %d.%d.%d.%d\n", ORBITRACE_VERSION_MAJOR, ORBITRACE_VERSION_MINOR,
              ORBITRACE_VERSION_RELEASE, ORBITRACE_VERSION_BUILD);
}

ServiceOptions MakeOptions(const Args& args) {
  ServiceOptions options;
  options.programDir = args.programDir;
  options.ipcPrefix = args.ipcPrefix;
  return options;
}

// The event log of the service of the service control manager; it lives until the process ends.
EventReporter& ServiceEventLog() {
  static auto* reporter = new EventReporter(kServiceName);
  return *reporter;
}

// The options of the running service: as the service of the service control manager
// (`underManager`) it writes nothing to the standard error, which nobody reads there, and reports
// to the event log instead; `run` echoes its journal to the standard error unless --quiet and
// reports its state to systemd.
ServiceOptions MakeRunOptions(const Args& args, bool underManager) {
  ServiceOptions options = MakeOptions(args);
  options.standardError = !underManager;
  options.echoJournal = !underManager && !args.quiet;
  options.reportStatus = !underManager;
  if (underManager) {
    options.journalSink = new EventLogSink([](EventSeverity severity, std::string_view text) {
      return ServiceEventLog().Report(severity, text);
    });
  }
  return options;
}

// The service's whole life: the main loop on this thread and the handlers on the service thread,
// then ServiceDestroy and the end of the process. Under the service control manager
// (`underManager`) the manager starts the service thread and asks for the stop; otherwise this
// host starts the thread and a stop signal (Ctrl+C on Windows) is the stop request.
[[noreturn]] void Host(const Args& args, bool underManager) {
  BlockStopSignals();
  RaiseOpenFileLimit();
  ShareAllocatorHeaps();
  MainLoop loop;
  auto* service = new OrbitraceService(loop, MakeRunOptions(args, underManager));

  std::atomic<bool> startFailed{false};
  const auto serviceThread = [&loop, &startFailed,
                              service](const std::function<void()>& reportRunning) {
    bool started = true;
    try {
      service->ServiceStart(started);
    } catch (const std::exception& e) {
      service->TellOperator(std::string("service start failed: ") + e.what());
      started = false;
    }
    if (started) {
      reportRunning();
      try {
        service->ServiceExecute();
      } catch (const std::exception& e) {
        service->TellOperator(std::string("service failed: ") + e.what());
      }
      service->WaitWorkersEnded(kWorkerStopWaitMs);
    } else {
      startFailed = true;
    }
    loop.Quit();
  };

  std::unique_ptr<ServiceThread> thread;
  if (underManager) {
    OsError error;
    const ServiceDispatch dispatch = ServeServiceControlManager(
        kServiceName, {serviceThread, [service](bool shutdown) { service->RequestStop(shutdown); }},
        error);
    if (dispatch == ServiceDispatch::NotAService) ExitProcess(UsageError("no command given"));
    if (dispatch == ServiceDispatch::Failed) {
      std::fprintf(stderr, "orbitrace-server: cannot serve the service control manager: %s\n",
                   error.Text().c_str());
      ExitProcess(1);
    }
  } else {
    StartStopSignalWatcher([service] { service->RequestStop(); });
    thread = std::make_unique<ServiceThread>([&] { serviceThread(NotifyServiceReady); });
    thread->Resume();
  }
  loop.Run();
  if (thread) thread->WaitFor();
  service->ServiceDestroy();
  // A start refused on purpose has a status of its own: a restart would be refused again.
  const bool refused = service->StartRefused();
  const int code = refused ? kExitStartRefused : startFailed ? 1 : 0;
  if (underManager) {
    if (code != 0) {
      ServiceEventLog().Report(EventSeverity::Error,
                               "Служба не запущена: причина в предыдущих записях и в журнале "
                               "службы Logs\\Orbitraceserver.log");
    } else {
      ServiceEventLog().Report(EventSeverity::Information, "Служба остановлена");
    }
  }
  ReportServiceStopped(static_cast<uint32_t>(code));
  // Worker threads may still run and use the module: the process ends without destroying it.
  ExitProcess(code);
}

int Install(const Args& args) {
  MainLoop loop;
  // The module runs its log writer thread from construction on; it lives until the process ends.
  auto& service = *new OrbitraceService(loop, MakeOptions(args));
  const std::string exe = ExecutablePath();
  // Takes the registration back when the configuration cannot be written.
  std::function<void()> undo;
  std::string unitPath;
  if constexpr (kServiceControlManager) {
    // A program folder given here goes on the service's command line; without one the service
    // finds its folder from the executable the manager has registered.
    const ServiceRegistration registration{
        kServiceName,
        kDisplayName,
        kServiceDescription,
        BuildServiceCommandLine(exe, args.programDir.empty() ? "" : service.QueryServiceInfo()),
        {"Netman", "Tcpip", "winmgmt"},
        kCrashRestartDelaysMs,
        kCrashCountResetSeconds};
    if (const OsError error = RegisterService(registration); !error.ok()) {
      std::fprintf(stderr, "orbitrace-server: cannot register the service %s: %s\n", kServiceName,
                   error.Text().c_str());
      return 1;
    }
    // The service's entries in the Application log take their texts from this executable.
    if (const OsError error = AddEventSource(kServiceName, exe); !error.ok()) {
      std::fprintf(stderr,
                   "orbitrace-server: warning: cannot register the event source %s (the service "
                   "runs, its event log entries show without their texts): %s\n",
                   kServiceName, error.Text().c_str());
    }
    undo = [] {
      bool wasRunning = false;
      UnregisterService(kServiceName, 0, wasRunning);
      RemoveEventSource(kServiceName);
    };
  } else {
    unitPath = JoinPath(args.unitDir, kUnitFileName);
    File unit;
    if (!unit.Open(unitPath, Access::Write, Share::Read, Disposition::CreateAlways) ||
        !unit.Write(BuildUnitFile(exe, service.QueryServiceInfo()))) {
      std::fprintf(stderr, "orbitrace-server: cannot write %s: %s\n", unitPath.c_str(),
                   unit.LastError().Text().c_str());
      return 1;
    }
    undo = [unitPath] { DeleteFile(unitPath); };
  }
  try {
    service.ServiceAfterInstall(args.keepDataFolder);
  } catch (const std::exception& e) {
    undo();
    std::fprintf(stderr, "orbitrace-server: installation undone: %s\n", e.what());
    return 1;
  }
  const std::string& programDir = service.SettingsInForce().ProgramDir;
  if constexpr (kServiceControlManager) {
    std::printf(
        "Installed the service %s (program folder %s).\n"
        "Start it with: sc start %s\n",
        kServiceName, programDir.c_str(), kServiceName);
  } else {
    std::printf(
        "Installed %s (program folder %s).\n"
        "Start it with: systemctl daemon-reload && systemctl enable --now %s\n",
        unitPath.c_str(), programDir.c_str(), kServiceName);
  }
  return 0;
}

// Writes the default configuration and the folders of the program folder; exit status 0 or 1.
int Init(const Args& args) {
  MainLoop loop;
  // The module runs its log writer thread from construction on; it lives until the process ends.
  auto& service = *new OrbitraceService(loop, MakeOptions(args));
  try {
    service.PrepareProgramFolder();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbitrace-server: %s\n", e.what());
    return 1;
  }
  std::printf("Prepared the program folder %s.\n", service.SettingsInForce().ProgramDir.c_str());
  return 0;
}

// The largest answer `status --metrics` and `penalties` take.
constexpr size_t kMaxControlAnswer = 8 << 20;

// Sends `request` to a running server and prints its answer, however long; the exit status as
// Status() gives it.
int PrintControlAnswer(const std::string& name, const std::string& request) {
  Socket s = ConnectControlSocket(name, kStatusTimeoutMs);
  std::string text;
  if (s.Valid() && s.SendMessage(request) &&
      s.WaitReadable(kStatusTimeoutMs) == PollResult::Ready &&
      s.ReceiveMessage(text, kMaxControlAnswer) && !text.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "orbitrace-server: no server answers on the control socket\n");
  return 3;
}

// Lists the penalties of a running server, or lifts those `args.lift` names.
int Penalties(const Args& args) {
  const std::string name = ControlSocketName(args.ipcPrefix);
  if (args.lift.empty()) return PrintControlAnswer(name, kPenaltiesRequest);
  return PrintControlAnswer(name, kLiftPenaltyRequest + args.lift);
}

// Asks a running server for its version. Exit status 0 with the answer printed, 3 (the service
// status convention for "not running") when no server answers.
int Status(const Args& args) {
  const std::string name = ControlSocketName(args.ipcPrefix);
  if (args.metrics) return PrintControlAnswer(name, kMetricsRequest);
  Socket s = ConnectControlSocket(name, kStatusTimeoutMs);
  if (s.Valid() && s.SendMessage(kVersionRequest) &&
      s.WaitReadable(kStatusTimeoutMs) == PollResult::Ready) {
    char buf[256];
    const long n = s.Receive(buf, sizeof buf);
    if (n > 0) {
      std::printf("%.*s\n", static_cast<int>(n), buf);
      return 0;
    }
  }
  std::fprintf(stderr, "orbitrace-server: no server answers on the control socket\n");
  return 3;
}

int Uninstall(const Args& args) {
  if constexpr (kServiceControlManager) {
    bool wasRunning = false;
    if (const OsError error = UnregisterService(kServiceName, kUninstallStopWaitMs, wasRunning);
        !error.ok()) {
      std::fprintf(stderr, "orbitrace-server: cannot remove the service %s: %s\n", kServiceName,
                   error.Text().c_str());
      return 1;
    }
    if (wasRunning) std::printf("Stopped the service %s.\n", kServiceName);
    if (const OsError error = RemoveEventSource(kServiceName); !error.ok()) {
      std::fprintf(stderr, "orbitrace-server: warning: cannot remove the event source %s: %s\n",
                   kServiceName, error.Text().c_str());
    }
    std::printf("Removed the service %s.\n", kServiceName);
    return 0;
  }
  const std::string unitPath = JoinPath(args.unitDir, kUnitFileName);
  if (const OsError error = DeleteFile(unitPath); !error.ok()) {
    std::fprintf(stderr, "orbitrace-server: cannot remove %s: %s\n", unitPath.c_str(),
                 error.Text().c_str());
    return 1;
  }
  std::printf("Removed %s. Run: systemctl daemon-reload\n", unitPath.c_str());
  return 0;
}

}  // namespace

int ProgramMain(const std::vector<std::string>& words) {
  if (words.empty() && !kServiceControlManager) return UsageError("no command given");
  Args args;
  args.ipcPrefix = ReadIpcPrefix();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (w == "--version") {
      PrintVersion();
      return 0;
    }
    if (w == "--metrics") {
      args.metrics = true;
      continue;
    }
    if (w == "--lift") {
      if (i + 1 >= words.size() || words[i + 1].empty()) {
        return UsageError("--lift needs a source address, a serial number or all");
      }
      args.lift = words[++i];
      continue;
    }
    if (w == "--quiet") {
      args.quiet = true;
      continue;
    }
    if (w == "--keep-data-folder") {
      args.keepDataFolder = true;
      continue;
    }
    // The unit folder is the systemd unit's: the service control manager keeps its own.
    if (w == "--program-dir" || (w == "--unit-dir" && !kServiceControlManager)) {
      if (i + 1 >= words.size()) return UsageError(w + " needs a folder");
      (w == "--program-dir" ? args.programDir : args.unitDir) = words[++i];
      continue;
    }
    if (!w.empty() && w[0] == '-') return UsageError("unknown option " + w);
    if (!args.command.empty()) return UsageError("unexpected argument " + w);
    args.command = w;
  }
  if (args.quiet && args.command != "run") return UsageError("--quiet goes with run");
  if (args.keepDataFolder && args.command != "install")
    return UsageError("--keep-data-folder goes with install");
  // The service control manager starts the service without a command.
  if (args.command.empty() && kServiceControlManager) Host(args, true);
  if (args.command == "run") Host(args, false);
  if (args.command == "install") ExitProcess(Install(args));
  if (args.command == "init") ExitProcess(Init(args));
  if (args.command == "uninstall") return Uninstall(args);
  if (args.metrics && args.command != "status") return UsageError("--metrics goes with status");
  if (args.command == "status") return Status(args);
  if (!args.lift.empty() && args.command != "penalties")
    return UsageError("--lift goes with penalties");
  if (args.command == "penalties") return Penalties(args);
  return UsageError("unknown command '" + args.command + "'");
}

}  // namespace orbitrace
