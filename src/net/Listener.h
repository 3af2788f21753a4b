// What the two TCP listeners have in common: a thread that opens a listening socket on its
// port and keeps it until it is asked to stop, and threads of a pool that accept the clients.
// A client is served on the thread that accepted it (no hand-over to another thread before the
// first byte is read); while it is served, another thread of the pool waits for the next client
// (leader and followers). Each active connection keeps one thread, as the connection threads
// always did. The exit code tells the supervisor why the listener ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/ProxySources.h"
#include "platform/OsError.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

namespace orbitrace {

// Exit codes of a listener.
constexpr int8_t kListenerEnded = 0;         // asked to stop, or an exception ended it
constexpr int8_t kListenerBindFailed = 1;    // binding to the port failed
constexpr int8_t kListenerListenFailed = 2;  // switching to listening failed
constexpr int8_t kListenerSocketFailed = 3;  // the socket could not be created

// The address the listeners bind, as their failure lines name it: every local IPv4 address.
inline constexpr char kListenAddress[] = "0.0.0.0";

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

namespace listener_detail {
struct Accepting;
}

// At most this many threads of a listener wait for a client at once: one that has served its
// client goes back to waiting while fewer do, and ends (its OS thread goes back to the pool)
// otherwise.
constexpr size_t kMaxWaitingThreads = 4;

class ListenerThread : public Thread {
 public:
  // What the accepting threads do with their clients. The listener shares it with them, so it
  // lives on while one of them still serves a client after the listener has ended. Its functions
  // are called on the accepting threads, several at once.
  class Clients {
   public:
    virtual ~Clients() = default;
    // Serves the accepted `client` on `runner`, the calling thread, until the connection ends.
    // `clientLine` is the log line that announces the client; it is empty when the connection
    // announces the client itself (once it has read the PROXY header), or when it would not be
    // written.
    virtual void Serve(Socket client, const std::string& clientLine, const Thread& runner) = 0;
    // A new accepting thread, suspended, that runs `run` once resumed. Throws std::system_error
    // when no thread can be made.
    virtual std::unique_ptr<Thread> MakeThread(std::function<void(Thread&)> run) = 0;
    // Reports a client closed at accept because it does not come from an allowed address, with
    // the line that says so; `listenerId` is the listener thread's ID.
    virtual void Refused(uint32_t /*listenerId*/, const std::string& /*line*/) {}
    // Whether the line that announces a client would be written at all; when it would not, the
    // line is not formatted and Serve() gets an empty one.
    virtual bool LogsClients() const { return true; }
    // Reports that a client was turned away because no thread could be made to wait for the
    // next client while it would be served.
    virtual void NoThread(uint32_t /*listenerId*/, const std::exception&) {}
  };

  ~ListenerThread() override;

  // Set by the thread before it ends; the termination handler reads them. SetupError is the
  // system's reason for ExitCode 1 to 3.
  int8_t ExitCode = kListenerEnded;
  OsError SetupError;

  // Sets the terminate flag and wakes the listener and every thread that waits for a client, so
  // that a stop request does not wait for the next client.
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
  // protocol; then only peers it allows are served.
  ListenerThread(std::shared_ptr<Clients> clients, uint32_t acceptRetryPauseMs,
                 const ProxySources* proxyFrom = nullptr);

  // Opens the listening socket on `port` and lets the accepting threads take clients until the
  // thread is terminated. Sets ExitCode 1 to 3 when the socket cannot be set up. The listening
  // socket is closed on every way out, once no thread waits on it any more. An exception that
  // ended the accepting of a thread ends the listener: it is thrown again here.
  void Serve(uint16_t port);

  // The port is listening (true) or no longer listening (false).
  virtual void ListeningChanged(bool /*listening*/) {}

 private:
  // Opens the listening socket on `port`, trying again as SetRebind() allows.
  ListenResult Open(uint16_t port);
  // Until the first accepting thread can be made: accepts clients here and turns each away.
  bool StartFirstThread();

  std::shared_ptr<listener_detail::Accepting> accepting_;
  uint32_t rebindWindowMs_ = 0;
  uint32_t rebindFirstPauseMs_ = 0;
  uint32_t rebindLongestPauseMs_ = 0;
  std::function<void(const OsError&, uint32_t)> onRebindRetry_;
};

// A thread of `pool` with a stack of `stackSize`, suspended, that runs `run` once resumed (for
// Clients::MakeThread). Throws std::system_error when no thread can be made.
std::unique_ptr<Thread> PoolThread(ThreadPool& pool, size_t stackSize,
                                   std::function<void(Thread&)> run);

// "Клиент %s:%d подключен" for the peer of `client` (0.0.0.0:0 when the peer is unknown).
std::string ClientConnectedLine(const Socket& client);

}  // namespace orbitrace
