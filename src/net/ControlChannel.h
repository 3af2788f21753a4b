// The control channel (also called TConsoleDialog): a local message socket on which other programs
// ask the running server for its version or its metrics. One thread serves one client at a time; it
// answers those two requests and nothing else, writes no log and changes nothing in the service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Socket.h"
#include "platform/Thread.h"

namespace orbitrace {

inline constexpr char kControlPipeName[] = "OrbitraceServerControlPipe";
inline constexpr char kVersionRequest[] = "GET_SERVER_VERSION$";
// Answered with the metrics text, one message however long (on Windows the client reads it in
// pieces; on Linux one message may be as large as the socket's send buffer, far more than the
// text takes).
inline constexpr char kMetricsRequest[] = "GET_SERVER_METRICS$";

// Clients waiting for their turn (more wait in connect until their own time-out).
constexpr int kControlBacklog = 16;
// How long a connected client may take to send its request before it is disconnected.
constexpr uint32_t kControlReadTimeoutMs = 2000;
// Pause after each client.
constexpr uint32_t kControlPauseMs = 100;

// The control socket's name for the instance with IPC prefix `ipcPrefix`.
std::string ControlSocketName(const std::string& ipcPrefix);
// "OrbitraceServer %d.%d.%d.%d-W".
std::string FormatVersionAnswer(uint32_t major, uint32_t minor, uint32_t release, uint32_t build);

class ControlChannel : public Thread {
 public:
  ControlChannel(std::string socketName, std::string answer,
                 uint32_t readTimeoutMs = kControlReadTimeoutMs,
                 uint32_t pauseMs = kControlPauseMs);
  // A thread that does not free itself is stopped and waited for.
  ~ControlChannel() override;

  // Sets the terminate flag and wakes the wait for a client.
  void Terminate() override;
  // Makes the metrics request answered with the text `metrics` makes at each request (set before
  // Resume(); without it the request gets no answer).
  void SetMetricsAnswer(std::function<std::string()> metrics) { metrics_ = std::move(metrics); }

 protected:
  void Execute() override;

 private:
  void Serve(Socket& client);

  std::string socketName_;
  std::string answer_;
  std::function<std::string()> metrics_;
  uint32_t readTimeoutMs_;
  uint32_t pauseMs_;
  ListeningSocket server_;
};

}  // namespace orbitrace
