#include "net/DispatcherListener.h"

#include <exception>
#include <memory>

#include "dispatcher/DispatcherConnection.h"

namespace orbitrace {

DispatcherListener::DispatcherListener(LogWriter& logWriter, const Settings& settings,
                                       ConnContext& context, uint32_t acceptRetryPauseMs)
    : ListenerThread(acceptRetryPauseMs, settings.ProxyProtocol ? &settings.proxySources : nullptr),
      log_(logWriter),
      settings_(settings),
      context_(context) {}

void DispatcherListener::Execute() {
  try {
    ExitCode = kListenerEnded;
    log_.AddDispRecord(ThreadID(), "Диспетчерский модуль запущен", kLevelALW);
    Serve(settings_.DispatcherTcpPort());
  } catch (const std::exception& e) {
    // The module ends with the exit code it had; the supervisor restarts it on code 0.
    log_.AddDispRecord(ThreadID(), std::string("Исключение в TDispModule::Execute.") + e.what(),
                       kLevelALW);
  }
}

void DispatcherListener::ConnectionThreadFailed(const std::exception& e) {
  context_.metrics.dispatcherPort.refusedNoThread.Inc();
  log_.AddDispRecord(ThreadID(), std::string("Исключение в TDispModule::Execute.") + e.what(),
                     kLevelALW);
}

void DispatcherListener::StartConnection(Socket client, const std::string& clientLine) {
  context_.metrics.dispatcherPort.accepted.Inc();
  // Owned here until it runs, so that a failure before Resume() does not leave it behind.
  auto conn = std::make_unique<DispatcherConnThread>(std::move(client), log_, settings_, context_);
  conn->SetPriority(Thread::Priority::Normal);
  conn->SetFreeOnTerminate(true);
  if (!clientLine.empty()) log_.AddDispRecord(conn->ThreadID(), clientLine, kLevelINF);
  conn.release()->Resume();  // from now on it frees itself when it ends
}

void DispatcherListener::ClientRefused(const std::string& line) {
  context_.metrics.dispatcherPort.accepted.Inc();
  context_.metrics.dispatcherPort.refusedProxy.Inc();
  log_.AddDispRecord(ThreadID(), line, kLevelERR);
}

}  // namespace orbitrace
