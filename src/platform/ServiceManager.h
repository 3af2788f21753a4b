// The system's service control manager: the process serving it as a running service, the
// registration of a service with it, and the version resource of an executable. Windows has the
// manager; on Linux systemd runs the `run` command and the registration is a unit file, so the
// functions here that talk to the manager report that there is none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/OsError.h"

namespace orbitrace {

// True where a service control manager starts the program as a service (with no command on its
// command line) and keeps the service registrations.
#ifdef _WIN32
inline constexpr bool kServiceControlManager = true;
#else
inline constexpr bool kServiceControlManager = false;
#endif

// What a service does for the service control manager.
struct ServiceHandlers {
  // The service thread: the whole life of the service from its start to its end. It calls
  // `reportRunning` once the service has started; until then the manager sees it starting.
  std::function<void(const std::function<void()>& reportRunning)> run;
  // The manager asks the running service to stop; `shutdown` when the system is shutting down.
  // Called on the manager's dispatcher thread: it only asks, it does not wait.
  std::function<void(bool shutdown)> stop;
};

enum class ServiceDispatch {
  Started,      // the manager started the service: handlers.run runs on the service thread
  NotAService,  // the process was not started by the manager (from a console, or on Linux)
  Failed,       // the connection to the manager failed: see the error
};

// Connects the process to the service control manager as the service `name`, on a thread of its
// own, and waits until the manager has started the service or the connection has failed. While
// the service starts and stops the manager sees it pending; pause and continue are accepted and
// only change the state shown (the service's threads go on working). One service per process.
ServiceDispatch ServeServiceControlManager(const std::string& name, ServiceHandlers handlers,
                                           OsError& error);
// Reports the service started by ServeServiceControlManager stopped: `exitCode` 0 for a normal
// end, otherwise the service's own exit code (a failed start). The last thing the process does
// before it ends. Does nothing when the process is not a service.
void ReportServiceStopped(uint32_t exitCode);

// A service registration: an own-process service, started automatically, normal error control,
// running as the local system account.
struct ServiceRegistration {
  std::string name;
  std::string displayName;
  std::string description;
  // What the manager runs: the executable's full path and any arguments, quoted as a command line.
  std::string commandLine;
  // Services that must run before this one.
  std::vector<std::string> dependencies;
  // After a crash (the process ended without reporting the service stopped) the manager starts
  // the service again: after the first crash once the first of these milliseconds have passed,
  // after the second the second, and so on, the last for every later one. A service that reports
  // itself stopped, also with a non-zero exit code (a start it refused), is not started again.
  std::vector<uint32_t> restartDelaysMs;
  // The count of crashes starts again after this many seconds without one.
  uint32_t crashCountResetSeconds = 0;
};

// Registers the service, with its description and its restart after a failure. The error of the
// registration itself (for example that the service already exists); a description or restart
// setting the manager refuses leaves the registration as it is.
OsError RegisterService(const ServiceRegistration& registration);
// Stops the service `name` when it runs (waiting up to `stopTimeoutMs` for it to stop; `wasRunning`
// tells whether it had to be stopped) and removes its registration. A service that does not stop
// in time is removed once it stops.
OsError UnregisterService(const std::string& name, uint32_t stopTimeoutMs, bool& wasRunning);
// The command line the service `name` is registered with; "" when it is not registered or the
// manager cannot be asked.
std::string RegisteredServiceCommandLine(const std::string& name);

// The FileVersion text of the version resource of the executable at `path` (in the language the
// resource lists first); none when it has no version resource or it cannot be read. A Linux
// executable has no version resource: there the version this build was made with stands for it.
std::optional<std::string> ExecutableFileVersion(const std::string& path);

#ifdef _WIN32
// The program's wide arguments (those of wmain) as UTF-8 strings, the program name left out.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);
#endif

}  // namespace orbitrace
