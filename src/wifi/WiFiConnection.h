// One controller on the WiFi port (the connection thread also called TWiFiConnThread): owns the
// connected socket the WiFi listener accepted, runs the receive loop on the thread that serves
// it, feeds the message assembler and closes the socket when the connection ends.
#pragma once

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/LogWriter.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "wifi/WiFiMessageAssembler.h"
#include "wifi/WiFiProtocol.h"

namespace orbitrace {

class WiFiConnection {
 public:
  // `runner` is the thread that calls Run(): its ID is the one logged, and a stop request to it
  // ends the connection.
  WiFiConnection(Socket socket, LogWriter& logWriter, const Settings& settings,
                 ConnContext& context, const Thread& runner,
                 const WiFiOptions& options = WiFiOptions());
  WiFiConnection(const WiFiConnection&) = delete;
  WiFiConnection& operator=(const WiFiConnection&) = delete;

  // Serves the controller until the connection ends.
  void Run();

 private:
  // Reads the PROXY header and announces the client it names; false (the client refused,
  // closed and logged) when there is no valid one.
  bool TakeProxyHeader(ClientAddress& client);
  void ReceiveLoop();
  void Log(int level, std::string_view text) {
    log_.AddWiFiRecord(runner_.ThreadID(), 0, level, text);
  }

  Socket socket_;
  const Thread& runner_;
  LogWriter& log_;
  const Settings& settings_;
  ConnContext& context_;
  // Counted as open from creation until the connection is gone.
  OpenConnection open_{context_.metrics.wifiPort.open};
  WiFiOptions options_;
  SocketLink link_;
  // Its standing with the password penalties; the assembler's checks go through it.
  GuardedConnection guard_;
  WiFiMessageAssembler assembler_;
};

}  // namespace orbitrace
