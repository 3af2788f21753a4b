// One controller on the WiFi port: the thread owns the connected socket the WiFi listener handed
// over, runs the receive loop, feeds the message assembler and closes the socket when the
// connection ends. It frees itself when it ends.
#pragma once

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/LogWriter.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "wifi/WiFiMessageAssembler.h"
#include "wifi/WiFiProtocol.h"

namespace orbitrace {

class WiFiConnThread : public Thread {
 public:
  // Created suspended with a small stack, on an OS thread of the context's pool; the listener
  // logs the client and resumes it.
  WiFiConnThread(Socket socket, LogWriter& logWriter, const Settings& settings,
                 ConnContext& context, const WiFiOptions& options = WiFiOptions());

 protected:
  void Execute() override;

 private:
  // Reads the PROXY header and announces the client it names; false (the client refused,
  // closed and logged) when there is no valid one.
  bool TakeProxyHeader();
  void ReceiveLoop();
  void Log(int level, std::string_view text) { log_.AddWiFiRecord(ThreadID(), 0, level, text); }

  Socket socket_;
  LogWriter& log_;
  const Settings& settings_;
  ConnContext& context_;
  // Counted as open from creation until the thread frees itself.
  OpenConnection open_{context_.metrics.wifiPort.open};
  WiFiOptions options_;
  SocketLink link_;
  WiFiMessageAssembler assembler_;
};

}  // namespace orbitrace
