#include "platform/ServiceManager.h"

#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/WinApi.h"

#include <winsvc.h>
#include <winver.h>

namespace orbitrace {

namespace {

// How long the manager is told a start or a stop may take before the next report.
constexpr DWORD kPendingWaitHintMs = 5000;

// Closes a service control manager handle when it goes out of scope.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

OsError LastError() {
  return OsError::FromCode(static_cast<int>(GetLastError()));
}

// The one service of this process while it serves the manager. Created by
// ServeServiceControlManager and kept until the process ends.
class ServiceSession {
 public:
  ServiceSession(const std::string& name, ServiceHandlers handlers)
      : name_(win32::Widen(name)), handlers_(std::move(handlers)) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_STOPPED;
  }

  // The dispatcher thread: connects to the manager and serves its controls until the service
  // has reported itself stopped.
  void Dispatch() {
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &ServiceSession::ServiceMain},
                                    {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      const DWORD code = GetLastError();
      Settle(code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? ServiceDispatch::NotAService
                                                             : ServiceDispatch::Failed,
             code);
    }
  }

  // Waits until the manager has started the service or the connection has failed.
  ServiceDispatch WaitSettled(OsError& error) {
    std::unique_lock<std::mutex> lock(mu_);
    settledCv_.wait(lock, [this] { return settled_; });
    error = OsError::FromCode(static_cast<int>(settledError_));
    return outcome_;
  }

  void ReportStopped(uint32_t exitCode) {
    std::lock_guard<std::mutex> lock(mu_);
    if (handle_ == nullptr) return;
    status_.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = exitCode;
    SetStateLocked(SERVICE_STOPPED);
  }

 private:
  static void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
    ServiceSession& s = *instance;
    {
      std::lock_guard<std::mutex> lock(s.mu_);
      s.handle_ = RegisterServiceCtrlHandlerExW(s.name_.c_str(), &ServiceSession::Control, &s);
      if (s.handle_ != nullptr) s.SetStateLocked(SERVICE_START_PENDING);
    }
    if (s.handle_ == nullptr) {
      s.Settle(ServiceDispatch::Failed, GetLastError());
      return;
    }
    s.Settle(ServiceDispatch::Started, NO_ERROR);
    s.handlers_.run([&s] {
      std::lock_guard<std::mutex> lock(s.mu_);
      if (s.status_.dwCurrentState == SERVICE_START_PENDING) s.SetStateLocked(SERVICE_RUNNING);
    });
  }

  static DWORD WINAPI Control(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/,
                              LPVOID context) {
    ServiceSession& s = *static_cast<ServiceSession*>(context);
    std::unique_lock<std::mutex> lock(s.mu_);
    const DWORD state = s.status_.dwCurrentState;
    const bool active = state == SERVICE_RUNNING || state == SERVICE_PAUSED;
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        if (!active) return NO_ERROR;
        s.SetStateLocked(SERVICE_STOP_PENDING);
        lock.unlock();
        s.handlers_.stop(control == SERVICE_CONTROL_SHUTDOWN);
        return NO_ERROR;
      // The service thread only waits for requests: pausing it stops nothing, so a pause and a
      // continue just change the state the manager shows.
      case SERVICE_CONTROL_PAUSE:
        if (state == SERVICE_RUNNING) s.SetStateLocked(SERVICE_PAUSED);
        return NO_ERROR;
      case SERVICE_CONTROL_CONTINUE:
        if (state == SERVICE_PAUSED) s.SetStateLocked(SERVICE_RUNNING);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        SetServiceStatus(s.handle_, &s.status_);
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // With mu_ held.
  void SetStateLocked(DWORD state) {
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING || state == SERVICE_PAUSED
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE
            : 0;
    status_.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    SetServiceStatus(handle_, &status_);
  }

  void Settle(ServiceDispatch outcome, DWORD error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (settled_) return;
    settled_ = true;
    outcome_ = outcome;
    settledError_ = error;
    settledCv_.notify_all();
  }

 public:
  static inline ServiceSession* instance = nullptr;

 private:
  std::wstring name_;
  ServiceHandlers handlers_;
  std::mutex mu_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_{};
  std::condition_variable settledCv_;
  bool settled_ = false;
  ServiceDispatch outcome_ = ServiceDispatch::Failed;
  DWORD settledError_ = NO_ERROR;
};

}  // namespace

ServiceDispatch ServeServiceControlManager(const std::string& name, ServiceHandlers handlers,
                                           OsError& error) {
  if (ServiceSession::instance != nullptr) {
    error = OsError::FromCode(ERROR_SERVICE_ALREADY_RUNNING);
    return ServiceDispatch::Failed;
  }
  // Lives until the process ends: the manager's threads may call it until then.
  auto* session = new ServiceSession(name, std::move(handlers));
  ServiceSession::instance = session;
  std::thread([session] { session->Dispatch(); }).detach();
  return session->WaitSettled(error);
}

void ReportServiceStopped(uint32_t exitCode) {
  if (ServiceSession::instance != nullptr) ServiceSession::instance->ReportStopped(exitCode);
}

OsError RegisterService(const ServiceRegistration& r) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return LastError();
  // A list of names, each ended by a NUL, and the list by one more.
  std::wstring dependencies;
  for (const std::string& d : r.dependencies) {
    dependencies += win32::Widen(d);
    dependencies.push_back(L'\0');
  }
  dependencies.push_back(L'\0');
  ScHandle service(CreateServiceW(manager.h, win32::Widen(r.name).c_str(),
                                  win32::Widen(r.displayName).c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, win32::Widen(r.commandLine).c_str(),
                                  nullptr, nullptr, dependencies.c_str(), nullptr, nullptr));
  if (!service) return LastError();

  std::wstring description = win32::Widen(r.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &desc);

  // A restart after each failure, each with its own delay; the manager repeats the last action
  // for every failure beyond them.
  std::vector<SC_ACTION> actions;
  for (const uint32_t delayMs : r.restartDelaysMs) actions.push_back({SC_ACTION_RESTART, delayMs});
  if (!actions.empty()) {
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = r.crashCountResetSeconds;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  }
  // Only a crash is a failure: a process that ends without reporting itself stopped. A start
  // the service refuses on purpose reports SERVICE_STOPPED with its own exit code, and would
  // only be refused again after every restart. (This is the manager's default; it is set here
  // so that the registration says so.)
  SERVICE_FAILURE_ACTIONS_FLAG flag{FALSE};
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  return OsError();
}

OsError UnregisterService(const std::string& name, uint32_t stopTimeoutMs, bool& wasRunning) {
  wasRunning = false;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return LastError();
  ScHandle service(OpenServiceW(manager.h, win32::Widen(name).c_str(),
                                SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return LastError();
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service.h, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    wasRunning = true;
    if (status.dwCurrentState != SERVICE_STOP_PENDING) {
      ControlService(service.h, SERVICE_CONTROL_STOP, &status);
    }
    const ULONGLONG deadline = GetTickCount64() + stopTimeoutMs;
    while (QueryServiceStatus(service.h, &status) && status.dwCurrentState != SERVICE_STOPPED &&
           GetTickCount64() < deadline) {
      Sleep(200);
    }
  }
  if (!DeleteService(service.h)) return LastError();
  return OsError();
}

std::string RegisteredServiceCommandLine(const std::string& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return "";
  ScHandle service(OpenServiceW(manager.h, win32::Widen(name).c_str(), SERVICE_QUERY_CONFIG));
  if (!service) return "";
  DWORD needed = 0;
  QueryServiceConfigW(service.h, nullptr, 0, &needed);
  if (needed == 0) return "";
  // QUERY_SERVICE_CONFIGW holds pointers: the buffer is made of such records to be aligned.
  std::vector<QUERY_SERVICE_CONFIGW> buf((needed + sizeof(QUERY_SERVICE_CONFIGW) - 1) /
                                         sizeof(QUERY_SERVICE_CONFIGW));
  QUERY_SERVICE_CONFIGW* config = buf.data();
  if (!QueryServiceConfigW(service.h, config, needed, &needed) ||
      config->lpBinaryPathName == nullptr) {
    return "";
  }
  return win32::Narrow(config->lpBinaryPathName);
}

std::optional<std::string> ExecutableFileVersion(const std::string& path) {
  const std::wstring file = win32::Widen(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return std::nullopt;
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &len) || len <= 3) {
    return std::nullopt;
  }
  // The first translation: language, then code page.
  const auto* translation = static_cast<const WORD*>(value);
  wchar_t key[64];
  std::swprintf(key, sizeof key / sizeof key[0], L"\\StringFileInfo\\%08X\\FileVersion",
                static_cast<unsigned>(translation[0]) * 65536u + translation[1]);
  if (!VerQueryValueW(info.data(), key, &value, &len) || len == 0) return std::nullopt;
  // The length counts the characters, with the terminating NUL.
  std::wstring_view text(static_cast<const wchar_t*>(value), len);
  if (const size_t nul = text.find(L'\0'); nul != std::wstring_view::npos) {
    text = text.substr(0, nul);
  }
  return win32::Narrow(text);
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win32::Narrow(argv[i]));
  return args;
}

}  // namespace orbitrace
