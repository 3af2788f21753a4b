/*
 * A local socket serves other programs: Execute opens it, then takes one client at a time, lets
 * Serve answer a single request and close the client, and pauses before the next. Terminate shuts
 * the socket down so that a pending Accept returns and the loop sees the stop flag. Requests are
 * matched by prefix, and only the callbacks set before Resume() can answer the metrics and penalty
 * requests.
 */
#include "net/ControlChannel.h"

#include <cstdio>
#include <cstring>

#include "platform/Process.h"

namespace orbitrace {

namespace {
// Each request is read with a single Receive of at most this many bytes, which also bounds a lift
// argument.
constexpr size_t kRequestBufferSize = 255;
// The terminating NUL is left out, so only the request text is compared.
constexpr size_t kVersionRequestLength = sizeof kVersionRequest - 1;
constexpr size_t kMetricsRequestLength = sizeof kMetricsRequest - 1;
constexpr size_t kPenaltiesRequestLength = sizeof kPenaltiesRequest - 1;
constexpr size_t kLiftPenaltyRequestLength = sizeof kLiftPenaltyRequest - 1;

// Matches a prefix: a failed or short read fails, and bytes after a complete request are ignored
// or, for a lift, taken as its argument.
bool Begins(const char* buf, long n, const char* request, size_t length) {
  return n >= static_cast<long>(length) && std::memcmp(buf, request, length) == 0;
}
}  // namespace

std::string ControlSocketName(const std::string& ipcPrefix) {
  return ipcPrefix + kControlPipeName;
}

std::string FormatVersionAnswer(uint32_t major, uint32_t minor, uint32_t release, uint32_t build) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "OrbitraceServer %d.%d.%d.%d-%c", static_cast<int>(major),
                static_cast<int>(minor), static_cast<int>(release), static_cast<int>(build), 'W');
  return buf;
}

ControlChannel::ControlChannel(std::string socketName, std::string answer, uint32_t readTimeoutMs,
                               uint32_t pauseMs)
    : socketName_(std::move(socketName)),
      answer_(std::move(answer)),
      readTimeoutMs_(readTimeoutMs),
      pauseMs_(pauseMs) {}

ControlChannel::~ControlChannel() {
  Terminate();
  WaitFor();
}

// The base call sets the flag first, so the loop sees it once the shutdown wakes Accept.
void ControlChannel::Terminate() {
  Thread::Terminate();
  server_.Shutdown();
}

void ControlChannel::Execute() {
  // Without its socket (the name is taken, for example) the thread ends silently and the service
  // runs on without a control socket.
  if (server_.OpenLocal(socketName_, kControlBacklog) != ListenResult::Ok) return;
  while (!Terminated()) {
    Socket client = server_.Accept();
    if (client.Valid()) Serve(client);
    // No pause once a stop has been requested, so the socket closes without delay.
    if (!Terminated()) SleepMs(pauseMs_);
  }
  server_.Close();
}

void ControlChannel::Serve(Socket& client) {
  // A client that sends nothing is disconnected after the read time-out, so that it cannot keep
  // the clients behind it waiting.
  if (client.WaitReadable(readTimeoutMs_) == PollResult::Ready) {
    char buf[kRequestBufferSize];
    const long n = client.Receive(buf, sizeof buf);
    // A failed write is ignored.
    if (Begins(buf, n, kVersionRequest, kVersionRequestLength)) {
      client.SendMessage(answer_);
    } else if (metrics_ && Begins(buf, n, kMetricsRequest, kMetricsRequestLength)) {
      client.SendMessage(metrics_());
    } else if (listPenalties_ && Begins(buf, n, kPenaltiesRequest, kPenaltiesRequestLength)) {
      client.SendMessage(listPenalties_());
    } else if (liftPenalty_ && Begins(buf, n, kLiftPenaltyRequest, kLiftPenaltyRequestLength)) {
      // The argument is everything received after the prefix, untrimmed: "LIFT_PENALTY$all" hands
      // "all" to the callback.
      client.SendMessage(liftPenalty_(std::string_view(
          buf + kLiftPenaltyRequestLength, static_cast<size_t>(n) - kLiftPenaltyRequestLength)));
    }
  }
  client.Close();
}

}  // namespace orbitrace
