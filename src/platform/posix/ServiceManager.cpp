#include "platform/ServiceManager.h"

#include <cerrno>

namespace orbitrace {

// systemd starts the service by running the `run` command: a process without a command is never
// a service here.
ServiceDispatch ServeServiceControlManager(const std::string& /*name*/,
                                           ServiceHandlers /*handlers*/, OsError& error) {
  error = OsError();
  return ServiceDispatch::NotAService;
}

void ReportServiceStopped(uint32_t /*exitCode*/) {}

// The registration is a systemd unit file, written by the installer above this layer: there is
// no manager to register with.
OsError RegisterService(const ServiceRegistration& /*registration*/) {
  return OsError::FromCode(ENOSYS);
}

OsError UnregisterService(const std::string& /*name*/, uint32_t /*stopTimeoutMs*/,
                          bool& wasRunning) {
  wasRunning = false;
  return OsError::FromCode(ENOSYS);
}

std::string RegisteredServiceCommandLine(const std::string& /*name*/) {
  return "";
}

std::optional<std::string> ExecutableFileVersion(const std::string& /*path*/) {
  return std::to_string(ORBITRACE_VERSION_MAJOR) + "." + std::to_string(ORBITRACE_VERSION_MINOR) +
         "." + std::to_string(ORBITRACE_VERSION_RELEASE) + "." +
         std::to_string(ORBITRACE_VERSION_BUILD);
}

}  // namespace orbitrace
