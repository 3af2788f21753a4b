// The control channel (also called TConsoleDialog): a local message socket on which other programs
// ask the running server for its version or its metrics, list the password-guessing penalties
// in force and lift them. One thread serves one client at a time; it answers those requests and
// nothing else, writes no log, and changes nothing in the service but the penalties it is told
// to lift.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Socket.h"
#include "platform/Thread.h"

namespace orbitrace {

inline constexpr char kControlPipeName[] = "OrbitraceServerControlPipe";
inline constexpr char kVersionRequest[] = "GET_SERVER_VERSION$";
// Answered with the metrics text, one message however long (on Windows the client reads it in
// pieces; on Linux one message may be as large as the socket's send buffer, far more than the
// text takes).
inline constexpr char kMetricsRequest[] = "GET_SERVER_METRICS$";
// Answered with the penalties in force, a line each.
inline constexpr char kPenaltiesRequest[] = "GET_PENALTIES$";
// Followed by "all", a serial number or a source address: lifts those penalties; answered with
// a line that says how many were lifted.
inline constexpr char kLiftPenaltyRequest[] = "LIFT_PENALTY$";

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
  // Makes the two penalty requests answered: `list` gives the penalties in force, `lift` lifts
  // those its argument names (set before Resume(); without them the requests get no answer).
  void SetPenaltyAnswers(std::function<std::string()> list,
                         std::function<std::string(std::string_view)> lift) {
    listPenalties_ = std::move(list);
    liftPenalty_ = std::move(lift);
  }

 protected:
  void Execute() override;

 private:
  void Serve(Socket& client);

  std::string socketName_;
  std::string answer_;
  std::function<std::string()> metrics_;
  std::function<std::string()> listPenalties_;
  std::function<std::string(std::string_view)> liftPenalty_;
  uint32_t readTimeoutMs_;
  uint32_t pauseMs_;
  ListeningSocket server_;
};

}  // namespace orbitrace
