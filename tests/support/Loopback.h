// Loopback TCP for the tests and benchmarks: a free port, a client connection to it, and the
// few socket calls the tests make themselves, on Linux and on Windows.
// Header-only, so that a benchmark needs no test library.
#pragma once

#ifdef _WIN32
#include "platform/win32/WinApi.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orbitrace::test {

#ifdef _WIN32
// A SOCKET; INVALID_SOCKET is -1.
using LoopbackFd = intptr_t;
using SockLen = int;

// Winsock is started once, before the first socket of a test is made.
inline const bool kWinsockStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

inline void CloseSocket(LoopbackFd fd) {
  closesocket(static_cast<SOCKET>(fd));
}
inline LoopbackFd NewTcpSocket() {
  return static_cast<LoopbackFd>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}
#else
using LoopbackFd = int;
using SockLen = socklen_t;

inline void CloseSocket(LoopbackFd fd) {
  close(fd);
}
inline LoopbackFd NewTcpSocket() {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
#endif

// A TCP port on 127.0.0.1 that was free a moment ago. It comes from below the systems' ranges
// of ephemeral ports (Linux 32768-60999, Windows 49152-65535): the tests' own client
// connections take their ports from those ranges, and one of them could take a port picked
// there before the server under test binds it.
inline uint16_t FreeTcpPort() {
  static std::atomic<uint32_t> next{
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() % 22000)};
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(10000 + next.fetch_add(7919) % 22000);
    const LoopbackFd fd = NewTcpSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);  // as the server binds its ports
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    CloseSocket(fd);
    if (free) return port;
  }
  return 0;
}

// A client connection to `port` on 127.0.0.1; -1 when it fails.
inline LoopbackFd ConnectLoopback(uint16_t port) {
  const LoopbackFd fd = NewTcpSocket();
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

// Waits up to `timeoutMs` until `fd` has data to read or the peer closed: 1 when so, 0 on
// time-out, -1 on failure.
inline int WaitSocketReadable(LoopbackFd fd, int timeoutMs) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(fd), &set);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int r = select(0, &set, nullptr, nullptr, &tv);
#else
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, timeoutMs);
#endif
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// One send (never raising SIGPIPE) and one receive: the byte count, or -1.
inline long SendSome(LoopbackFd fd, const char* data, size_t n) {
#ifdef _WIN32
  return send(static_cast<SOCKET>(fd), data, static_cast<int>(n), 0);
#else
  return send(fd, data, n, MSG_NOSIGNAL);
#endif
}
inline long ReceiveSome(LoopbackFd fd, char* buf, size_t n) {
#ifdef _WIN32
  return recv(static_cast<SOCKET>(fd), buf, static_cast<int>(n), 0);
#else
  return recv(fd, buf, n, 0);
#endif
}

// The receive buffer size of `fd` set to `bytes`; false on failure.
inline bool SetReceiveBuffer(LoopbackFd fd, int bytes) {
  return setsockopt(static_cast<decltype(socket(0, 0, 0))>(fd), SOL_SOCKET, SO_RCVBUF,
                    reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

}  // namespace orbitrace::test
