// The listeners of the two TCP ports (also called TDispModule and TWiFiModul): one serves
// dispatcher programs on DispatcherPort with a DispatcherClient each, the other tracking
// controllers on WiFiPort with a WiFiConnection each. They differ only in what their Port says:
// channel, texts, counters and connection.
#pragma once

#include <cstdint>
#include <string_view>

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
  void ListeningChanged(bool listening) override;

 private:
  const Role& role_;
  LogWriter& log_;
  const Settings& settings_;
  ConnContext& context_;
};

}  // namespace orbitrace
