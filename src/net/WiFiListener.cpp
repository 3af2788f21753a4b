#include "net/WiFiListener.h"

#include <memory>

#include "wifi/WiFiConnThread.h"

namespace orbitrace {

WiFiListener::WiFiListener(LogWriter& logWriter, const Settings& settings, ConnContext& context,
                           uint32_t acceptRetryPauseMs)
    : ListenerThread(acceptRetryPauseMs, settings.ProxyProtocol ? &settings.proxySources : nullptr),
      log_(logWriter),
      settings_(settings),
      context_(context) {}

void WiFiListener::Execute() {
  // Unlike the dispatcher listener this one does not catch exceptions: the thread ends with exit
  // code 0 and nothing is logged (Serve() still closes the listening socket).
  ExitCode = kListenerEnded;
  log_.AddWiFiRecord(ThreadID(), 0, kLevelALW, "Модуль WiFi запущен");
  Serve(settings_.WiFiTcpPort());
}

void WiFiListener::StartConnection(Socket client, const std::string& clientLine) {
  context_.metrics.wifiPort.accepted.Inc();
  // Owned here until it runs, so that a failure before Resume() does not leave it behind.
  auto conn = std::make_unique<WiFiConnThread>(std::move(client), log_, settings_, context_);
  conn->SetPriority(Thread::Priority::Normal);
  conn->SetFreeOnTerminate(true);
  if (!clientLine.empty()) log_.AddWiFiRecord(conn->ThreadID(), 0, kLevelINF, clientLine);
  conn.release()->Resume();  // from now on it frees itself when it ends
}

void WiFiListener::ConnectionThreadFailed(const std::exception&) {
  context_.metrics.wifiPort.refusedNoThread.Inc();
}

void WiFiListener::ClientRefused(const std::string& line) {
  context_.metrics.wifiPort.accepted.Inc();
  context_.metrics.wifiPort.refusedProxy.Inc();
  log_.AddWiFiRecord(ThreadID(), 0, kLevelERR, line);
}

}  // namespace orbitrace
