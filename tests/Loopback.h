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

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreeTcpPort() {
  const LoopbackFd fd = NewTcpSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  SockLen len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  CloseSocket(fd);
  return ntohs(addr.sin_port);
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
