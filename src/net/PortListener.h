// The listeners of the two TCP ports (also called TDispModule and TWiFiModul): one accepts
// dispatcher programs on DispatcherPort and starts a DispatcherConnThread for each, the other
// accepts tracking controllers on WiFiPort and starts a WiFiConnThread for each. They differ
// only in what their Port says: channel, texts, counters and connection thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/LogWriter.h"
#include "net/Listener.h"

namespace orbitrace {

class PortListener final : public ListenerThread {
 public:
  enum class Port { Dispatcher, WiFi };

  PortListener(Port port, LogWriter& logWriter, const Settings& settings, ConnContext& context,
               uint32_t acceptRetryPauseMs = kAcceptRetryPauseMs);

  // What sets one listener apart from the other.
  struct Role;

 protected:
  void Execute() override;
  void StartConnection(Socket client, const std::string& clientLine) override;
  void ClientRefused(const std::string& line) override;
  bool LogsClients() const override;
  void ConnectionThreadFailed(const std::exception& e) override;
  void ListeningChanged(bool listening) override;

 private:
  void Log(uint32_t threadId, int level, std::string_view text);
  PortMetrics& Counters();

  const Role& role_;
  LogWriter& log_;
  const Settings& settings_;
  ConnContext& context_;
};

}  // namespace orbitrace
