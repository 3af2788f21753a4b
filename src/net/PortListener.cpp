#include "net/PortListener.h"

#include <memory>
#include <utility>

#include "dispatcher/DispatcherConnection.h"
#include "wifi/WiFiConnection.h"

namespace orbitrace {

struct PortListener::Role {
  LogChannel channel;
  // Logged when the listener thread starts.
  const char* startedLine;
  // Logged, followed by the exception's message, when an exception ends the listener or a
  // client is turned away for want of a thread. The WiFi listener has none: an exception ends
  // its thread unlogged, and a client turned away is only counted.
  const char* exceptionLine;
  PortMetrics Metrics::*counters;
  uint16_t (Settings::*tcpPort)() const;
  // Serves one client on `runner` until its connection ends.
  void (*serve)(Socket, LogWriter&, const Settings&, ConnContext&, const Thread& runner);
};

namespace {

// Logs `text` on the role's channel as thread `threadId`.
void PortLog(const PortListener::Role& role, LogWriter& log, uint32_t threadId, int level,
             std::string_view text) {
  if (role.channel == LogChannel::DispLog) {
    log.AddDispRecord(threadId, level, text);
  } else {
    log.AddWiFiRecord(threadId, 0, level, text);
  }
}

template <typename Connection>
void ServeConnection(Socket client, LogWriter& log, const Settings& settings, ConnContext& context,
                     const Thread& runner) {
  // On the heap, as the connection threads had it: the serving thread's stack is small.
  const auto connection =
      std::make_unique<Connection>(std::move(client), log, settings, context, runner);
  connection->Run();
}

const PortListener::Role kDispatcherRole{
    .channel = LogChannel::DispLog,
    .startedLine = "Диспетчерский модуль запущен",
    .exceptionLine = "Исключение в TDispModule::Execute.",
    .counters = &Metrics::dispatcherPort,
    .tcpPort = &Settings::DispatcherTcpPort,
    .serve = &ServeConnection<DispatcherClient>,
};
const PortListener::Role kWiFiRole{
    .channel = LogChannel::WiFiLog,
    .startedLine = "Модуль WiFi запущен",
    .exceptionLine = nullptr,
    .counters = &Metrics::wifiPort,
    .tcpPort = &Settings::WiFiTcpPort,
    .serve = &ServeConnection<WiFiConnection>,
};

// What a port's accepting threads do with its clients. Everything it refers to lives as long as
// the service, so a client served after its listener has ended is served as before.
class PortClients final : public ListenerThread::Clients {
 public:
  PortClients(const PortListener::Role& role, LogWriter& log, const Settings& settings,
              ConnContext& context)
      : role_(role), log_(log), settings_(settings), context_(context) {}

  void Serve(Socket client, const std::string& clientLine, const Thread& runner) override {
    Counters().accepted.Inc();
    if (!clientLine.empty()) Log(runner.ThreadID(), kLevelINF, clientLine);
    role_.serve(std::move(client), log_, settings_, context_, runner);
  }
  std::unique_ptr<Thread> MakeThread(std::function<void(Thread&)> run) override {
    return PoolThread(context_.threads, ConnectionStackSize(), std::move(run));
  }
  void Refused(uint32_t listenerId, const std::string& line) override {
    Counters().accepted.Inc();
    Counters().refusedProxy.Inc();
    Log(listenerId, kLevelERR, line);
  }
  bool LogsClients() const override { return log_.Passes(role_.channel, kLevelINF); }
  void NoThread(uint32_t listenerId, const std::exception& e) override {
    Counters().refusedNoThread.Inc();
    if (role_.exceptionLine) {
      Log(listenerId, kLevelALW, std::string(role_.exceptionLine) + e.what());
    }
  }

 private:
  void Log(uint32_t threadId, int level, std::string_view text) {
    PortLog(role_, log_, threadId, level, text);
  }
  PortMetrics& Counters() { return context_.metrics.*role_.counters; }

  const PortListener::Role& role_;
  LogWriter& log_;
  const Settings& settings_;
  ConnContext& context_;
};

const PortListener::Role& RoleOf(PortListener::Port port) {
  return port == PortListener::Port::Dispatcher ? kDispatcherRole : kWiFiRole;
}

}  // namespace

PortListener::PortListener(Port port, LogWriter& logWriter, const Settings& settings,
                           ConnContext& context, uint32_t acceptRetryPauseMs)
    : ListenerThread(std::make_shared<PortClients>(RoleOf(port), logWriter, settings, context),
                     acceptRetryPauseMs, settings.ProxyProtocol ? &settings.proxySources : nullptr),
      role_(RoleOf(port)),
      log_(logWriter),
      settings_(settings),
      context_(context) {}

void PortListener::Execute() {
  ExitCode = kListenerEnded;
  try {
    PortLog(role_, log_, ThreadID(), kLevelALW, role_.startedLine);
    Serve((settings_.*role_.tcpPort)());
  } catch (const std::exception& e) {
    if (!role_.exceptionLine) throw;
    // The listener ends with the exit code it had; the supervisor restarts it on code 0.
    PortLog(role_, log_, ThreadID(), kLevelALW, std::string(role_.exceptionLine) + e.what());
  }
}

void PortListener::ListeningChanged(bool listening) {
  (context_.metrics.*role_.counters).listening.Set(listening ? 1 : 0);
}

}  // namespace orbitrace
