// What the two TCP listeners have in common: one thread that opens a listening socket on its
// port, accepts clients until it is asked to stop, and hands every client to a connection thread
// of its own. The exit code tells the supervisor why the listener ended.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "core/ProxySources.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

namespace orbitrace {

// Exit codes of a listener.
constexpr int8_t kListenerEnded = 0;         // asked to stop, or an exception ended it
constexpr int8_t kListenerBindFailed = 1;    // binding to the port failed
constexpr int8_t kListenerListenFailed = 2;  // switching to listening failed
constexpr int8_t kListenerSocketFailed = 3;  // the socket could not be created

// Pause after a failed accept, so that a lasting failure (for example no descriptors left) does
// not keep a core busy.
constexpr uint32_t kAcceptRetryPauseMs = 100;

// How long a restarted listener tries again to bind a port that is still in use: past the
// longest a connection of the listener before it may stay open unused (an hour on the WiFi
// port), and a minute more. Windows keeps an exclusively bound port from a new bind while
// connections that the closed listener accepted are still open.
constexpr uint32_t kRebindWindowMs = 61u * 60u * 1000u;
// The pauses between those tries: the first, doubled each time up to the longest.
constexpr uint32_t kRebindFirstPauseMs = 1000;
constexpr uint32_t kRebindLongestPauseMs = 60000;

class ListenerThread : public Thread {
 public:
  // Set by the thread before it ends; the termination handler reads it.
  int8_t ExitCode = kListenerEnded;

  // Sets the terminate flag and wakes an accept that waits for a client, so that a stop request
  // does not wait for the next client.
  void Terminate() override;

  // Makes a bind that fails because the port is in use try again, with growing pauses from
  // `firstPauseMs` up to `longestPauseMs`, for up to `windowMs`; `onRetry` is told the failure
  // and the pause before each new try. For a listener started anew in place of one that ended:
  // its own closed port may be held for a while. Set before Resume().
  void SetRebind(uint32_t windowMs, uint32_t firstPauseMs, uint32_t longestPauseMs,
                 std::function<void(const OsError& error, uint32_t pauseMs)> onRetry) {
    rebindWindowMs_ = windowMs;
    rebindFirstPauseMs_ = firstPauseMs;
    rebindLongestPauseMs_ = longestPauseMs;
    onRebindRetry_ = std::move(onRetry);
  }

 protected:
  // `proxyFrom` is null unless clients come through a load balancer speaking the PROXY
  // protocol; then only peers it allows get a connection thread.
  explicit ListenerThread(uint32_t acceptRetryPauseMs, const ProxySources* proxyFrom = nullptr);

  // Opens the listening socket on `port` and accepts clients until the thread is terminated,
  // handing each to StartConnection(). Sets ExitCode 1 to 3 when the socket cannot be set up.
  // The listening socket is closed on every way out, exceptions included.
  void Serve(uint16_t port);

  // Creates, logs and resumes the connection thread of one accepted client. `clientLine` is the
  // log line that announces the client; it is empty when the connection thread announces the
  // client itself (once it has read the PROXY header), or when it would not be written.
  virtual void StartConnection(Socket client, const std::string& clientLine) = 0;
  // Reports a client closed at accept because it does not come from an allowed address, with
  // the line that says so.
  virtual void ClientRefused(const std::string& /*line*/) {}
  // Whether the line that announces a client would be written at all; when it would not, the
  // line is not formatted and StartConnection() gets an empty one.
  virtual bool LogsClients() const { return true; }
  // Reports that no connection thread could be created for a client (which is then closed).
  virtual void ConnectionThreadFailed(const std::exception&) {}
  // The port is listening (true) or no longer listening (false).
  virtual void ListeningChanged(bool /*listening*/) {}

 private:
  // Opens the listening socket on `port`, trying again as SetRebind() allows.
  ListenResult Open(uint16_t port);

  ListeningSocket listener_;
  uint32_t acceptRetryPauseMs_;
  const ProxySources* proxyFrom_;
  uint32_t rebindWindowMs_ = 0;
  uint32_t rebindFirstPauseMs_ = 0;
  uint32_t rebindLongestPauseMs_ = 0;
  std::function<void(const OsError&, uint32_t)> onRebindRetry_;
};

// "Клиент %s:%d подключен" for the peer of `client` (0.0.0.0:0 when the peer is unknown).
std::string ClientConnectedLine(const Socket& client);

}  // namespace orbitrace
