#include "net/Listener.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/ProxyHandshake.h"
#include "platform/Process.h"

namespace orbitrace {

namespace listener_detail {

// The listening socket and what the accepting threads share with the listener. The listener
// and every accepting thread hold it, so that a thread still serving its client after the
// listener has ended (and freed itself) finds it when it is done.
struct Accepting {
  Accepting(std::shared_ptr<ListenerThread::Clients> c, uint32_t pauseMs, const ProxySources* from)
      : clients(std::move(c)), acceptRetryPauseMs(pauseMs), proxyFrom(from) {}

  ListeningSocket socket;
  const std::shared_ptr<ListenerThread::Clients> clients;
  const uint32_t acceptRetryPauseMs;
  const ProxySources* const proxyFrom;
  uint32_t listenerId = 0;  // set before the first accepting thread starts

  std::mutex mu;
  std::condition_variable changed;
  bool stopped = false;        // the listener ends: no thread waits for a client any more
  size_t waiting = 0;          // threads in Accept() or about to call it
  std::exception_ptr failure;  // what ended a thread's accepting; it ends the listener
};

}  // namespace listener_detail

using listener_detail::Accepting;

namespace {

// A thread of a pool that runs a function.
class FunctionThread final : public Thread {
 public:
  FunctionThread(ThreadPool& pool, size_t stackSize, std::function<void(Thread&)> run)
      : Thread(pool, stackSize), run_(std::move(run)) {}

 protected:
  void Execute() override { run_(*this); }

 private:
  std::function<void(Thread&)> run_;
};

// Whether the accepted `client` is to be served, and the line that announces it (see
// Clients::Serve). A client from an address that ProxyFrom does not allow is refused.
bool Admit(const Accepting& a, const Socket& client, std::string& line) {
  if (a.proxyFrom != nullptr) {
    // The client is announced by its connection, as the header names it.
    uint32_t peer = 0;
    uint16_t peerPort = 0;
    if (!client.AcceptedPeer(peer, peerPort) || !a.proxyFrom->Allows(peer)) {
      a.clients->Refused(a.listenerId, PeerClientLine(client, std::string(kClientRefused) +
                                                                  "адрес не из ProxyFrom"));
      return false;
    }
  } else if (a.clients->LogsClients()) {
    line = ClientConnectedLine(client);
  }
  return true;
}

void AcceptAndServe(const std::shared_ptr<Accepting>& a, Thread& self);

// Starts another thread that accepts clients of `a`. Throws std::system_error when no thread
// can be made.
void StartAcceptingThread(const std::shared_ptr<Accepting>& a) {
  std::unique_ptr<Thread> thread =
      a->clients->MakeThread([a](Thread& self) { AcceptAndServe(a, self); });
  thread->SetFreeOnTerminate(true);
  thread.release()->Resume();  // from now on it frees itself when it ends
}

// Accepts clients and serves each on `self`, the calling thread, until the listener stops, or
// until, once a client has been served, enough other threads wait for the next one. The thread
// that takes the last waiting place's client first starts another thread to wait in its place.
void AcceptAndServe(const std::shared_ptr<Accepting>& a, Thread& self) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(a->mu);
      if (a->stopped || a->waiting >= kMaxWaitingThreads) return;
      ++a->waiting;
    }
    Socket client = a->socket.Accept();
    bool last = false;  // no other thread waits for the next client
    {
      std::lock_guard<std::mutex> lock(a->mu);
      --a->waiting;
      last = a->waiting == 0;
      if (a->stopped) {
        a->changed.notify_all();  // the listener waits for the socket's last user
        return;                   // a client accepted as the stop came is not served
      }
    }
    if (!client.Valid()) {
      SleepMs(a->acceptRetryPauseMs);
      continue;
    }
    std::string line;
    try {
      if (!Admit(*a, client, line)) continue;  // closes the client
      if (last) StartAcceptingThread(a);
    } catch (const std::system_error& e) {
      // No thread can be made to wait for the next client (the process is at its thread or
      // memory limit). Only this client is turned away: this thread goes on accepting, and
      // pauses so that a lasting shortage does not spin.
      a->clients->NoThread(a->listenerId, e);
      SleepMs(a->acceptRetryPauseMs);
      continue;
    } catch (...) {
      // Anything else ends the listener, which reports it; the supervisor starts it again.
      std::lock_guard<std::mutex> lock(a->mu);
      if (!a->failure) a->failure = std::current_exception();
      a->changed.notify_all();
      return;
    }
    try {
      a->clients->Serve(std::move(client), line, self);
    } catch (...) {
      // A connection catches and logs its own exceptions; nothing more is to be done here.
    }
  }
}

}  // namespace

std::unique_ptr<Thread> PoolThread(ThreadPool& pool, size_t stackSize,
                                   std::function<void(Thread&)> run) {
  return std::make_unique<FunctionThread>(pool, stackSize, std::move(run));
}

ListenerThread::ListenerThread(std::shared_ptr<Clients> clients, uint32_t acceptRetryPauseMs,
                               const ProxySources* proxyFrom)
    : accepting_(std::make_shared<Accepting>(std::move(clients), acceptRetryPauseMs, proxyFrom)) {}

ListenerThread::~ListenerThread() = default;

void ListenerThread::Terminate() {
  Thread::Terminate();
  Accepting& a = *accepting_;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    a.stopped = true;
  }
  a.changed.notify_all();
  a.socket.Shutdown();  // wakes every Accept(), and fails every later one
}

ListenResult ListenerThread::Open(uint16_t port) {
  using Steady = std::chrono::steady_clock;
  ListeningSocket& socket = accepting_->socket;
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(rebindWindowMs_);
  uint32_t pauseMs = rebindFirstPauseMs_;
  for (;;) {
    const ListenResult result = socket.OpenTcp(port);
    if (result != ListenResult::BindFailed || rebindWindowMs_ == 0 ||
        !socket.LastError().IsAddressInUse() || Terminated() || Steady::now() >= deadline) {
      return result;
    }
    const OsError error = socket.LastError();
    socket.Close();
    if (onRebindRetry_) onRebindRetry_(error, pauseMs);
    // The pause ends early on a stop request.
    const Steady::time_point resume = Steady::now() + std::chrono::milliseconds(pauseMs);
    while (!Terminated() && Steady::now() < resume) SleepMs(50);
    if (Terminated()) return result;
    pauseMs = std::min(pauseMs * 2, std::max(rebindLongestPauseMs_, rebindFirstPauseMs_));
  }
}

bool ListenerThread::StartFirstThread() {
  // Clients wait in the socket's queue meanwhile. The failure is reported once, not at every
  // try.
  bool reported = false;
  while (!Terminated()) {
    try {
      StartAcceptingThread(accepting_);
      return true;
    } catch (const std::system_error& e) {
      if (!reported) accepting_->clients->NoThread(ThreadID(), e);
      reported = true;
      SleepMs(accepting_->acceptRetryPauseMs);
    }
  }
  return false;
}

void ListenerThread::Serve(uint16_t port) {
  Accepting& a = *accepting_;
  bool listening = false;
  // Closes the socket on every way out, once no accepting thread uses it any more.
  struct Closer {
    ListenerThread& owner;
    bool& listening;
    ~Closer() {
      Accepting& a = *owner.accepting_;
      {
        std::unique_lock<std::mutex> lock(a.mu);
        a.stopped = true;
        a.socket.Shutdown();
        a.changed.wait(lock, [&a] { return a.waiting == 0; });
      }
      a.socket.Close();
      if (listening) owner.ListeningChanged(false);
    }
  } closer{*this, listening};
  const ListenResult opened = Open(port);
  if (opened != ListenResult::Ok) SetupError = a.socket.LastError();
  switch (opened) {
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
  a.listenerId = ThreadID();
  if (!StartFirstThread()) return;
  std::unique_lock<std::mutex> lock(a.mu);
  a.changed.wait(lock, [&a] { return a.stopped || a.failure; });
  if (a.failure) {
    const std::exception_ptr failure = a.failure;
    lock.unlock();
    std::rethrow_exception(failure);
  }
}

std::string ClientConnectedLine(const Socket& client) {
  return PeerClientLine(client, kClientConnected);
}

}  // namespace orbitrace
