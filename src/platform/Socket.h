// Sockets: connected stream or message sockets, listening sockets (TCP on the wildcard IPv4
// address, or the local control socket) and the client side of the local control socket. The
// control socket is a message socket in the abstract namespace on Linux and the named pipe
// \\.\pipe\<name> on Windows; a Socket holds either a socket or an end of that pipe. Every
// socket is created close-on-exec and never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/OsError.h"

namespace orbitrace {

enum class PollResult { Ready, Timeout, Failed };

// A connected socket. It owns its descriptor and closes it when destroyed.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return fd_ != -1; }

  // Waits up to `timeoutMs` for data (or the peer's close) to be readable.
  PollResult WaitReadable(uint32_t timeoutMs);
  // One receive of at most `size` bytes: the byte count, 0 when the peer closed (or sent an
  // empty message), -1 on failure. On a message socket a longer message is cut to `size` (the
  // rest of it is dropped).
  long Receive(void* buffer, size_t size);
  // One receive that waits at most `timeoutMs` (0 waits without limit): the byte count, 0 when
  // the peer closed, kReceiveTimedOut when nothing arrived in time, kReceiveWaitFailed when the
  // wait could not be set up, -1 when the receive failed.
  static constexpr long kReceiveTimedOut = -2;
  static constexpr long kReceiveWaitFailed = -3;
  long ReceiveWithin(void* buffer, size_t size, uint32_t timeoutMs);
  // The same, for a peer that is expected to have sent already: takes what has arrived with one
  // call and waits (up to `timeoutMs`, 0 without limit) only when nothing is there yet.
  long ReceiveOrWait(void* buffer, size_t size, uint32_t timeoutMs);
  // One receive of at most `size` bytes that leaves them queued, so that the next receive gets
  // them again: the byte count, 0 when the peer closed, -1 on failure. Waits like Receive()
  // while nothing has arrived (TCP sockets only).
  long Peek(void* buffer, size_t size);
  // Receives one whole message of a message socket (the control socket, either end), however
  // long, into `message`; waits for it without limit. False on failure, and when the message is
  // longer than `maxSize`.
  bool ReceiveMessage(std::string& message, size_t maxSize);
  // Sends every byte, with as many sends as the kernel needs. False on failure.
  bool SendAll(const void* data, size_t size);
  bool SendAll(std::string_view data) { return SendAll(data.data(), data.size()); }
  // Sends every byte, waiting at most `timeoutMs` each time the socket's buffer is full: a peer
  // that takes nothing for that long fails the send. False on failure.
  bool SendAllWithin(const void* data, size_t size, uint32_t timeoutMs);
  // Sends `data` as one message of a message socket (an empty message too).
  bool SendMessage(std::string_view data);

  // The peer's IPv4 address in dotted form and its port; false when it cannot be learned.
  bool PeerAddress(std::string& address, uint16_t& port) const;
  // The IPv4 peer of an accepted socket in host byte order, without a system call; false for a
  // socket that did not come from ListeningSocket::Accept().
  bool AcceptedPeer(uint32_t& address, uint16_t& port) const;

  // Ends both directions; the descriptor stays open until Close().
  void Shutdown();
  // Closes the socket. The server end of the Windows control pipe is disconnected from its
  // client instead (after giving the client a moment to read what was sent to it), and its
  // listening side waits on it for the next client: such a Socket must be closed before its
  // ListeningSocket.
  void Close();

  // The error of the last failed call on this socket.
  const OsError& LastError() const { return lastError_; }

 private:
  friend class ListeningSocket;
  friend Socket ConnectControlSocket(const std::string& name, uint32_t timeoutMs);
  friend Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs,
                           OsError& error);

  // What fd_ holds: a socket on every system; on Windows also the client end or the server end
  // of the control pipe (a HANDLE).
  enum class Kind : uint8_t { Socket, PipeClient, PipeServer };
  explicit Socket(intptr_t fd, Kind kind = Kind::Socket) : fd_(fd), kind_(kind) {}
  // Waits up to `timeoutMs` (0: without limit) for `events`.
  PollResult WaitFor(short events, uint32_t timeoutMs);

  intptr_t fd_ = -1;  // descriptor, SOCKET or HANDLE; -1: none
  Kind kind_ = Kind::Socket;
  bool sentOnPipe_ = false;  // the server end of the pipe has sent its client something
  OsError lastError_;
  uint32_t receiveTimeoutMs_ = 0;  // the SO_RCVTIMEO in force (0: none)
  uint32_t sendTimeoutMs_ = 0;     // the SO_SNDTIMEO in force (0: none)
  // The IPv4 peer as accept() gave it (network byte order), so that asking for it costs nothing.
  bool peerKnown_ = false;
  uint32_t peerAddress_ = 0;
  uint16_t peerPort_ = 0;
};

enum class ListenResult { Ok, SocketFailed, BindFailed, ListenFailed };

// A listening socket. Accept() may run on several threads at once, each client going to one of
// them (on Windows they wait in turn); Shutdown() may be called from any thread and wakes every
// Accept() that waits for a client.
class ListeningSocket {
 public:
  ListeningSocket() = default;
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // IPv4 TCP on the wildcard address and `port`, address reuse on (on Windows: the port bound
  // exclusively), the largest backlog. SocketFailed also when the socket library cannot start.
  ListenResult OpenTcp(uint16_t port);
  // The local control socket `name`: a message socket (SOCK_SEQPACKET) in the abstract
  // namespace with `backlog` on Linux; on Windows the one instance of the message-mode named
  // pipe \\.\pipe\<name> (BindFailed when the name is taken), whose clients wait in the system.
  ListenResult OpenLocal(const std::string& name, int backlog);

  // Waits for a client; an invalid Socket when accepting failed or the socket was shut down.
  Socket Accept();
  // The error of the last failed open or accept.
  OsError LastError() const;

  // Wakes every waiting Accept() and makes every later one fail. Safe from any thread, also before
  // the socket is opened (it is then shut down as soon as it is).
  void Shutdown();
  void Close();

  // The bound TCP port (0 when not open).
  uint16_t LocalPort() const;

 private:
  // Keeps `fd` as the socket when `result` is Ok; else closes it and keeps `error`.
  ListenResult Finish(intptr_t fd, ListenResult result, const OsError& error);

  mutable std::mutex mu_;
  // Windows only: held by the one Accept() that waits on the socket's event.
  [[maybe_unused]] std::mutex acceptMu_;
  intptr_t fd_ = -1;  // descriptor, SOCKET or pipe HANDLE; -1: none
  // Windows only: fd_ is the control pipe; the event Shutdown() sets to wake Accept() (-1: none).
  [[maybe_unused]] bool pipe_ = false;
  [[maybe_unused]] intptr_t wake_ = -1;
  bool shutdown_ = false;
  OsError lastError_;
};

// Connects to the local control socket `name` (on Windows: the pipe, in message read mode).
// Waits at most `timeoutMs` for room in the server's queue (for the busy pipe to be free); an
// invalid Socket when nobody listens or the wait ran out.
Socket ConnectControlSocket(const std::string& name, uint32_t timeoutMs);

// Connects over TCP to `host` (an IPv4 address or a name the resolver knows) and `port`,
// waiting at most `timeoutMs` for the connection. An invalid Socket on failure; `error` then
// says why (a refused connection, a time-out, an unknown name).
Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs, OsError& error);

}  // namespace orbitrace
