#include "net/Listener.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/ProxyHandshake.h"
#include "platform/Process.h"

namespace orbitrace {

ListenerThread::ListenerThread(uint32_t acceptRetryPauseMs, const ProxySources* proxyFrom)
    : acceptRetryPauseMs_(acceptRetryPauseMs), proxyFrom_(proxyFrom) {}

void ListenerThread::Terminate() {
  Thread::Terminate();
  listener_.Shutdown();
}

ListenResult ListenerThread::Open(uint16_t port) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(rebindWindowMs_);
  uint32_t pauseMs = rebindFirstPauseMs_;
  for (;;) {
    const ListenResult result = listener_.OpenTcp(port);
    if (result != ListenResult::BindFailed || rebindWindowMs_ == 0 ||
        !listener_.LastError().IsAddressInUse() || Terminated() || Steady::now() >= deadline) {
      return result;
    }
    const OsError error = listener_.LastError();
    listener_.Close();
    if (onRebindRetry_) onRebindRetry_(error, pauseMs);
    // The pause ends early on a stop request.
    const Steady::time_point resume = Steady::now() + std::chrono::milliseconds(pauseMs);
    while (!Terminated() && Steady::now() < resume) SleepMs(50);
    if (Terminated()) return result;
    pauseMs = std::min(pauseMs * 2, std::max(rebindLongestPauseMs_, rebindFirstPauseMs_));
  }
}

void ListenerThread::Serve(uint16_t port) {
  bool listening = false;
  struct Closer {
    ListenerThread& owner;
    bool& listening;
    ~Closer() {
      owner.listener_.Close();
      if (listening) owner.ListeningChanged(false);
    }
  } closer{*this, listening};
  switch (Open(port)) {
    case ListenResult::Ok:
      break;
    case ListenResult::SocketFailed:
      ExitCode = kListenerSocketFailed;
      return;
    case ListenResult::BindFailed:
      // A stop request that came while the bind was being tried again is no failure.
      ExitCode = Terminated() && rebindWindowMs_ > 0 ? kListenerEnded : kListenerBindFailed;
      return;
    case ListenResult::ListenFailed:
      ExitCode = kListenerListenFailed;
      return;
  }
  listening = true;
  ListeningChanged(true);
  while (!Terminated()) {
    Socket client = listener_.Accept();
    if (!client.Valid()) {
      if (!Terminated()) SleepMs(acceptRetryPauseMs_);
      continue;
    }
    std::string line;
    if (proxyFrom_ != nullptr) {
      // The client is announced by its connection thread, as the header names it.
      uint32_t peer = 0;
      uint16_t peerPort = 0;
      if (!client.AcceptedPeer(peer, peerPort) || !proxyFrom_->Allows(peer)) {
        ClientRefused(
            PeerClientLine(client, std::string(kClientRefused) + "адрес не из ProxyFrom"));
        continue;  // closes the client
      }
    } else if (LogsClients()) {
      line = ClientConnectedLine(client);
    }
    try {
      StartConnection(std::move(client), line);
    } catch (const std::system_error& e) {
      // No thread could be made for this client (the process is at its thread or memory
      // limit). Only this client is turned away; the listener keeps its port and pauses so
      // that a lasting shortage does not spin.
      ConnectionThreadFailed(e);
      if (!Terminated()) SleepMs(acceptRetryPauseMs_);
    }
  }
}

std::string ClientConnectedLine(const Socket& client) {
  return PeerClientLine(client, kClientConnected);
}

}  // namespace orbitrace
