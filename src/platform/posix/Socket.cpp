/*
 * Wraps POSIX sockets behind Socket, ListeningSocket and two client connect functions. Socket
 * keeps its descriptor in an intptr_t fd_, negative when closed; most of its I/O methods fail with
 * EBADF on a closed one and otherwise leave any failure in lastError_ for the caller.
 * ListeningSocket listens on all IPv4 interfaces or on an abstract-namespace sequenced-packet
 * name, and every open ends in Finish. Its mu_ guards fd_, lastError_ and shutdown_, so Shutdown
 * and LastError can run from another thread while Accept blocks without holding the lock.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace orbitrace {

namespace {

// Fills an abstract-namespace address (leading zero byte, no terminator); its length in `len`.
bool AbstractAddress(const std::string& name, sockaddr_un& addr, socklen_t& len) {
  // Zeroing leaves sun_path[0] as the zero byte that marks the abstract namespace.
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The leading zero byte takes one slot. With Linux's 108-byte sun_path, names of up to 107 bytes
  // fit. An empty name is refused as well.
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length covers the family field, the zero byte and the name, with no terminator. For
  // example, "abc" gives the sun_path offset plus 4.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// The descriptor kept in an intptr_t field.
int Fd(intptr_t fd) {
  return static_cast<int>(fd);
}

timeval ToTimeval(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

}  // namespace

// ---- Socket ----

PollResult Socket::WaitReadable(uint32_t timeoutMs) {
  return WaitFor(POLLIN, timeoutMs);
}

PollResult Socket::WaitFor(short events, uint32_t timeoutMs) {
  if (fd_ < 0) return PollResult::Failed;
  pollfd p{Fd(fd_), events, 0};
  // poll takes an int, and a negative value would mean wait forever, so larger requests are
  // clamped to 0x7FFFFFFF ms. A timeout of 0 makes poll return at once.
  const int timeout = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
  const int rc = RetryOnInterrupt([&] { return ::poll(&p, 1, timeout); });
  if (rc < 0) {
    lastError_ = OsError::Capture();
    return PollResult::Failed;
  }
  // Zero ready descriptors means the time ran out with no event.
  if (rc == 0) return PollResult::Timeout;
  // A hang-up or an error is "readable": the next receive reports it.
  return PollResult::Ready;
}

// Returns recv's count; 0 on a connected stream means the peer closed, and -1 means failure with
// lastError_ set.
long Socket::Receive(void* buffer, size_t size) {
  if (fd_ < 0) {
    lastError_ = OsError::FromCode(EBADF);
    return -1;
  }
  const ssize_t n = RetryOnInterrupt([&] { return ::recv(Fd(fd_), buffer, size, 0); });
  if (n < 0) lastError_ = OsError::Capture();
  return static_cast<long>(n);
}

// Same as Receive, but the bytes stay queued for the next receive.
long Socket::Peek(void* buffer, size_t size) {
  if (fd_ < 0) {
    lastError_ = OsError::FromCode(EBADF);
    return -1;
  }
  const ssize_t n = RetryOnInterrupt([&] { return ::recv(Fd(fd_), buffer, size, MSG_PEEK); });
  if (n < 0) lastError_ = OsError::Capture();
  return static_cast<long>(n);
}

bool Socket::ReceiveMessage(std::string& message, size_t maxSize) {
  message.clear();
  if (fd_ < 0) {
    lastError_ = OsError::FromCode(EBADF);
    return false;
  }
  // The real length of the next message, left in the socket (MSG_TRUNC on a message socket).
  char probe;
  // With MSG_PEEK | MSG_TRUNC, Linux returns the full length of the pending message even though
  // only 1 byte is copied. This lets the buffer be sized before the real read.
  const ssize_t length =
      RetryOnInterrupt([&] { return ::recv(Fd(fd_), &probe, 1, MSG_PEEK | MSG_TRUNC); });
  if (length < 0) {
    lastError_ = OsError::Capture();
    return false;
  }
  // An oversized message is refused with EMSGSIZE and stays queued. For example, with maxSize 4096
  // a 5000-byte message fails here and is still the next one to be read.
  if (static_cast<size_t>(length) > maxSize) {
    lastError_ = OsError::FromCode(EMSGSIZE);
    return false;
  }
  message.resize(static_cast<size_t>(length));
  const ssize_t n =
      RetryOnInterrupt([&] { return ::recv(Fd(fd_), message.data(), message.size(), 0); });
  if (n < 0) {
    lastError_ = OsError::Capture();
    message.clear();
    return false;
  }
  // A zero length, whether an empty message or the peer closing, also ends here as true with an
  // empty message.
  message.resize(static_cast<size_t>(n));
  return true;
}

long Socket::ReceiveWithin(void* buffer, size_t size, uint32_t timeoutMs) {
  if (fd_ < 0) {
    lastError_ = OsError::FromCode(EBADF);
    return kReceiveWaitFailed;
  }
  // The receive itself waits (one system call per message instead of a wait and a receive);
  // the time-out is set only when it changes.
  if (timeoutMs != receiveTimeoutMs_) {
    const timeval tv = ToTimeval(timeoutMs);
    if (::setsockopt(Fd(fd_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      lastError_ = OsError::Capture();
      return kReceiveWaitFailed;
    }
    receiveTimeoutMs_ = timeoutMs;
  }
  const ssize_t n = RetryOnInterrupt([&] { return ::recv(Fd(fd_), buffer, size, 0); });
  if (n < 0) {
    const OsError error = OsError::Capture();
    // An expired SO_RCVTIMEO shows up as EAGAIN/EWOULDBLOCK. It becomes kReceiveTimedOut and
    // leaves lastError_ unchanged, while other failures return -1 with lastError_ set.
    if (error.IsWouldBlock()) return kReceiveTimedOut;
    lastError_ = error;
  }
  return static_cast<long>(n);
}

long Socket::ReceiveOrWait(void* buffer, size_t size, uint32_t timeoutMs) {
  if (fd_ < 0) {
    lastError_ = OsError::FromCode(EBADF);
    return kReceiveWaitFailed;
  }
  for (;;) {
    // The non-blocking attempt comes first, so queued data is returned without a poll.
    const ssize_t n = RetryOnInterrupt([&] { return ::recv(Fd(fd_), buffer, size, MSG_DONTWAIT); });
    if (n >= 0) return static_cast<long>(n);
    const OsError error = OsError::Capture();
    if (!error.IsWouldBlock()) {
      lastError_ = error;
      return -1;
    }
    // A timeout of 0 means wait up to 0x7FFFFFFF ms. Each pass waits the full timeout again, so if
    // a wake-up finds nothing to read, the total wait can exceed timeoutMs.
    switch (WaitFor(POLLIN, timeoutMs == 0 ? 0x7FFFFFFFu : timeoutMs)) {
      case PollResult::Ready:
        break;
      case PollResult::Timeout:
        return kReceiveTimedOut;
      case PollResult::Failed:
        return kReceiveWaitFailed;
    }
  }
}

bool Socket::SendAllWithin(const void* data, size_t size, uint32_t timeoutMs) {
  if (fd_ < 0) {
    lastError_ = OsError::FromCode(EBADF);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  // Each send is non-blocking and may take only part of the data. The loop waits for room only
  // when the buffer is full, and the timeout applies to each wait, not to the whole transfer.
  while (size > 0) {
    const ssize_t n =
        RetryOnInterrupt([&] { return ::send(Fd(fd_), p, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n >= 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    const OsError error = OsError::Capture();
    if (!error.IsWouldBlock()) {
      lastError_ = error;
      return false;
    }
    const PollResult room = WaitFor(POLLOUT, timeoutMs == 0 ? 0x7FFFFFFFu : timeoutMs);
    // A Failed wait has already set lastError_ in WaitFor, so only a timeout needs its own code
    // here. On a false return, some of the data may already have been sent.
    if (room == PollResult::Timeout) lastError_ = OsError::FromCode(ETIMEDOUT);
    if (room != PollResult::Ready) return false;
  }
  return true;
}

bool Socket::SendAll(const void* data, size_t size) {
  if (fd_ < 0) {
    lastError_ = OsError::FromCode(EBADF);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE failure instead of SIGPIPE.
    // A blocking send can return a partial count, hence the loop.
    const ssize_t n = RetryOnInterrupt([&] { return ::send(Fd(fd_), p, size, MSG_NOSIGNAL); });
    if (n < 0) {
      lastError_ = OsError::Capture();
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Socket::SendMessage(std::string_view data) {
  if (fd_ < 0) {
    lastError_ = OsError::FromCode(EBADF);
    return false;
  }
  const ssize_t n =
      RetryOnInterrupt([&] { return ::send(Fd(fd_), data.data(), data.size(), MSG_NOSIGNAL); });
  if (n < 0) {
    lastError_ = OsError::Capture();
    return false;
  }
  // On a message socket, a short count is reported as false without setting lastError_.
  return static_cast<size_t>(n) == data.size();
}

bool Socket::PeerAddress(std::string& address, uint16_t& port) const {
  sockaddr_in addr{};
  // Accept stores the peer's address and port in network byte order, which saves a getpeername
  // call. Other sockets ask the system, and only IPv4 peers succeed.
  if (peerKnown_) {
    addr.sin_addr.s_addr = peerAddress_;
    addr.sin_port = peerPort_;
  } else {
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getpeername(Fd(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET) {
      return false;
    }
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return false;
  address = text;
  port = ntohs(addr.sin_port);
  return true;
}

// Ends both directions but keeps the descriptor open until Close, so other threads still hold a
// valid number.
void Socket::Shutdown() {
  if (fd_ >= 0) ::shutdown(Fd(fd_), SHUT_RDWR);
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(Fd(fd_));
    fd_ = -1;
  }
}

// ---- ListeningSocket ----

ListeningSocket::~ListeningSocket() {
  Close();
}

ListenResult ListeningSocket::Finish(intptr_t fd, ListenResult result, const OsError& error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (result != ListenResult::Ok) {
    lastError_ = error;
    // fd is -1 when the name was refused or socket() failed, so there is nothing to close.
    if (fd >= 0) ::close(Fd(fd));
    return result;
  }
  fd_ = fd;
  // A stop that came before the socket existed still applies to it.
  if (shutdown_) ::shutdown(Fd(fd_), SHUT_RDWR);
  return result;
}

ListenResult ListeningSocket::OpenTcp(uint16_t port) {
  // Reopening releases any earlier socket first.
  Close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Finish(fd, ListenResult::SocketFailed, OsError::Capture());
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system choose a port, which LocalPort then reports.
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Finish(fd, ListenResult::BindFailed, OsError::Capture());
  if (::listen(fd, SOMAXCONN) != 0)
    return Finish(fd, ListenResult::ListenFailed, OsError::Capture());
  return Finish(fd, ListenResult::Ok, OsError());
}

ListenResult ListeningSocket::OpenLocal(const std::string& name, int backlog) {
  Close();
  sockaddr_un addr;
  socklen_t len = 0;
  if (!AbstractAddress(name, addr, len)) {
    // An empty or too-long name is reported as a bind failure with ENAMETOOLONG.
    return Finish(-1, ListenResult::BindFailed, OsError::FromCode(ENAMETOOLONG));
  }
  // Sequenced packets keep message boundaries, which ReceiveMessage relies on.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Finish(fd, ListenResult::SocketFailed, OsError::Capture());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    return Finish(fd, ListenResult::BindFailed, OsError::Capture());
  if (::listen(fd, backlog) != 0) return Finish(fd, ListenResult::ListenFailed, OsError::Capture());
  return Finish(fd, ListenResult::Ok, OsError());
}

Socket ListeningSocket::Accept() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The descriptor is copied under the lock, but accept4 runs without it, so Shutdown can reach
    // a blocked accept.
    fd = Fd(fd_);
  }
  if (fd < 0) {
    std::lock_guard<std::mutex> lock(mu_);
    lastError_ = OsError::FromCode(EBADF);
    return Socket();
  }
  sockaddr_storage peer{};
  socklen_t peerLength;
  const int client = RetryOnInterrupt([&] {
    // accept4 overwrites peerLength, so it is reset before every attempt.
    peerLength = sizeof peer;
    return ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  });
  if (client < 0) {
    const OsError error = OsError::Capture();
    std::lock_guard<std::mutex> lock(mu_);
    lastError_ = error;
    return Socket();
  }
  Socket accepted(client);
  // Only IPv4 peers are stored; for others, PeerAddress falls back to getpeername.
  if (peer.ss_family == AF_INET && peerLength >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    accepted.peerKnown_ = true;
    accepted.peerAddress_ = in->sin_addr.s_addr;
    accepted.peerPort_ = in->sin_port;
  }
  return accepted;
}

OsError ListeningSocket::LastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastError_;
}

void ListeningSocket::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  if (fd_ >= 0) ::shutdown(Fd(fd_), SHUT_RDWR);
}

void ListeningSocket::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) {
    ::close(Fd(fd_));
    fd_ = -1;
  }
}

// Returns 0 when the socket is closed, is a local socket, or getsockname fails.
uint16_t ListeningSocket::LocalPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getsockname(Fd(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// ---- control socket client ----

Socket ConnectControlSocket(const std::string& name, uint32_t timeoutMs) {
  sockaddr_un addr;
  socklen_t len = 0;
  // Every failure here yields an invalid Socket without reporting a code.
  if (!AbstractAddress(name, addr, len)) return Socket();
  Socket s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return Socket();
  // The send time-out also bounds the wait in connect() while the server's queue is full.
  const timeval tv = ToTimeval(timeoutMs);
  ::setsockopt(Fd(s.fd_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int rc = RetryOnInterrupt(
      [&] { return ::connect(Fd(s.fd_), reinterpret_cast<const sockaddr*>(&addr), len); });
  if (rc != 0) return Socket();
  return s;
}

Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs, OsError& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Any resolution failure, including an unknown host, is reported as EHOSTUNREACH. Only the first
  // IPv4 result is used.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    error = OsError::FromCode(EHOSTUNREACH);
    return Socket();
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(port);

  // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded by poll.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    error = OsError::Capture();
    return Socket();
  }
  Socket socket(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      error = OsError::Capture();
      return Socket();
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeoutMs));
    if (ready <= 0) {
      error = ready == 0 ? OsError::FromCode(ETIMEDOUT) : OsError::Capture();
      return Socket();
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect. If the query itself
    // fails, its errno is used instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
      error = OsError::FromCode(soError);
      return Socket();
    }
  }
  // Blocking from here on, as every other socket of ours.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = OsError::Capture();
    return Socket();
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  error = OsError();
  return socket;
}

}  // namespace orbitrace
