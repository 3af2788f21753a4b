// The dispatcher listener (also called TDispModule): accepts dispatcher programs on DispatcherPort
// and starts a DispatcherConnThread for each.
#pragma once

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/LogWriter.h"
#include "net/Listener.h"

namespace orbitrace {

class DispatcherListener : public ListenerThread {
 public:
  DispatcherListener(LogWriter& logWriter, const Settings& settings, ConnContext& context,
                     uint32_t acceptRetryPauseMs = kAcceptRetryPauseMs);

 protected:
  void Execute() override;
  void StartConnection(Socket client, const std::string& clientLine) override;
  void ClientRefused(const std::string& line) override;
  bool LogsClients() const override { return log_.Passes(LogChannel::DispLog, kLevelINF); }
  void ConnectionThreadFailed(const std::exception& e) override;

 private:
  LogWriter& log_;
  const Settings& settings_;
  ConnContext& context_;
};

}  // namespace orbitrace
