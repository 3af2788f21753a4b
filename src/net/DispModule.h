// The dispatcher listener: accepts dispatcher programs on DispatcherPort and starts a
// TDispConnProc for each.
#pragma once

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/Debug.h"
#include "net/Listener.h"

namespace orbitrace {

// A listener thread subclass that holds the log writer, settings and connection context by
// reference and takes an accept-retry pause defaulting to kAcceptRetryPauseMs. It overrides the
// run, connection start, refusal and thread-failure hooks, and logs client lines only while the
// log's DispLog channel passes INF records.
class TDispModule : public TListenerThread {
 public:
  TDispModule(TDebugWriter& logWriter, const TSettings& settings, TConnContext& context,
              uint32_t acceptRetryPauseMs = kAcceptRetryPauseMs);

 protected:
  void Execute() override;
  void StartConnection(Socket client, const std::string& clientLine) override;
  void ClientRefused(const std::string& line) override;
  bool LogsClients() const override { return log_.Passes(LogChannel::DispLog, kLevelINF); }
  void ConnectionThreadFailed(const std::exception& e) override;

 private:
  TDebugWriter& log_;
  const TSettings& settings_;
  TConnContext& context_;
};

}  // namespace orbitrace
