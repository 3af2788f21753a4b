#include "net/PortListener.h"

#include <memory>

#include "dispatcher/DispatcherConnection.h"
#include "wifi/WiFiConnThread.h"

namespace orbitrace {

struct PortListener::Role {
  LogChannel channel;
  // Logged when the listener thread starts.
  const char* startedLine;
  // Logged, followed by the exception's message, when an exception ends the listener or no
  // connection thread could be made. The WiFi listener has none: an exception ends its thread
  // unlogged, and a client without a thread is only counted.
  const char* exceptionLine;
  PortMetrics Metrics::*counters;
  uint16_t (Settings::*tcpPort)() const;
  Thread* (*makeConnection)(Socket, LogWriter&, const Settings&, ConnContext&);
};

namespace {

template <typename ConnThread>
Thread* MakeConnection(Socket client, LogWriter& log, const Settings& settings,
                       ConnContext& context) {
  return new ConnThread(std::move(client), log, settings, context);
}

const PortListener::Role kDispatcherRole{
    .channel = LogChannel::DispLog,
    .startedLine = "Диспетчерский модуль запущен",
    .exceptionLine = "Исключение в TDispModule::Execute.",
    .counters = &Metrics::dispatcherPort,
    .tcpPort = &Settings::DispatcherTcpPort,
    .makeConnection = &MakeConnection<DispatcherConnThread>,
};
const PortListener::Role kWiFiRole{
    .channel = LogChannel::WiFiLog,
    .startedLine = "Модуль WiFi запущен",
    .exceptionLine = nullptr,
    .counters = &Metrics::wifiPort,
    .tcpPort = &Settings::WiFiTcpPort,
    .makeConnection = &MakeConnection<WiFiConnThread>,
};

}  // namespace

PortListener::PortListener(Port port, LogWriter& logWriter, const Settings& settings,
                           ConnContext& context, uint32_t acceptRetryPauseMs)
    : ListenerThread(acceptRetryPauseMs, settings.ProxyProtocol ? &settings.proxySources : nullptr),
      role_(port == Port::Dispatcher ? kDispatcherRole : kWiFiRole),
      log_(logWriter),
      settings_(settings),
      context_(context) {}

void PortListener::Log(uint32_t threadId, int level, std::string_view text) {
  if (role_.channel == LogChannel::DispLog) {
    log_.AddDispRecord(threadId, level, text);
  } else {
    log_.AddWiFiRecord(threadId, 0, level, text);
  }
}

PortMetrics& PortListener::Counters() {
  return context_.metrics.*role_.counters;
}

bool PortListener::LogsClients() const {
  return log_.Passes(role_.channel, kLevelINF);
}

void PortListener::Execute() {
  ExitCode = kListenerEnded;
  try {
    Log(ThreadID(), kLevelALW, role_.startedLine);
    Serve((settings_.*role_.tcpPort)());
  } catch (const std::exception& e) {
    if (!role_.exceptionLine) throw;
    // The listener ends with the exit code it had; the supervisor restarts it on code 0.
    Log(ThreadID(), kLevelALW, std::string(role_.exceptionLine) + e.what());
  }
}

void PortListener::ConnectionThreadFailed(const std::exception& e) {
  Counters().refusedNoThread.Inc();
  if (role_.exceptionLine) Log(ThreadID(), kLevelALW, std::string(role_.exceptionLine) + e.what());
}

void PortListener::StartConnection(Socket client, const std::string& clientLine) {
  Counters().accepted.Inc();
  // Owned here until it runs, so that a failure before Resume() does not leave it behind.
  std::unique_ptr<Thread> conn(role_.makeConnection(std::move(client), log_, settings_, context_));
  conn->SetPriority(Thread::Priority::Normal);
  conn->SetFreeOnTerminate(true);
  if (!clientLine.empty()) Log(conn->ThreadID(), kLevelINF, clientLine);
  conn.release()->Resume();  // from now on it frees itself when it ends
}

void PortListener::ListeningChanged(bool listening) {
  Counters().listening.Set(listening ? 1 : 0);
}

void PortListener::ClientRefused(const std::string& line) {
  Counters().accepted.Inc();
  Counters().refusedProxy.Inc();
  Log(ThreadID(), kLevelERR, line);
}

}  // namespace orbitrace
